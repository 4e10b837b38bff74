#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace dalu::browser {

// Launch options of one browser.
struct BrowserOptions {
  std::optional<std::string> user_agent;   // absent: the browser's own
  std::optional<std::string> chrome_path;  // absent: /usr/bin/google-chrome, /usr/bin/chromium, /snap/bin/chromium
  std::uint32_t viewport_width = 1920;
  std::uint32_t viewport_height = 1080;
  bool headless = true;
};

struct PoolConfig {
  BrowserOptions default_options;
  std::chrono::steady_clock::duration reaper_interval = std::chrono::seconds(60);
  std::optional<std::chrono::steady_clock::duration> idle_timeout;  // absent: no reaper
  std::size_t max_browsers = 50;
};

}  // namespace dalu::browser
