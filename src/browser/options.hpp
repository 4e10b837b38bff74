#pragma once
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "cdp/viewport.hpp"
#include "blocking/cores.hpp"

namespace dalu::browser {

// The viewport of a browser whose options or caller name none.
inline constexpr std::uint32_t kDefaultViewportWidth = cdp::Viewport{}.width;
inline constexpr std::uint32_t kDefaultViewportHeight = cdp::Viewport{}.height;

// Launch options of one browser.
struct BrowserOptions {
  std::optional<std::string> user_agent;   // absent: the browser's own
  std::optional<std::string> chrome_path;  // absent: /usr/bin/google-chrome, /usr/bin/chromium, /snap/bin/chromium
  std::uint32_t viewport_width = kDefaultViewportWidth;
  std::uint32_t viewport_height = kDefaultViewportHeight;
  bool headless = true;
};

// How long a launched browser may take to give its first answer, counted from the start of its
// process.
inline constexpr std::chrono::steady_clock::duration kLaunchTimeout = std::chrono::seconds(20);

// The most browsers that launch at the same time: half the cores. Launches started together share
// the machine with each other and with the browsers already running (a full pool of 50 idle
// browsers keeps 8 cores busy); unbounded, they all cross the launch limit together, and at one
// per core the last launches of a full pool still did. Fewer launch together while launches are
// slow (see LaunchPace). The cores are those this process may run on.
inline std::size_t default_launch_concurrency() { return std::max<std::size_t>(1, blocking::usable_cores() / 2); }

struct PoolConfig {
  BrowserOptions default_options;
  std::chrono::steady_clock::duration reaper_interval = std::chrono::seconds(60);
  std::optional<std::chrono::steady_clock::duration> idle_timeout;  // absent: no reaper
  std::size_t max_browsers = 50;
  std::chrono::steady_clock::duration launch_timeout = kLaunchTimeout;
  std::size_t launch_concurrency = default_launch_concurrency();  // the most at once, at least 1
};

}  // namespace dalu::browser
