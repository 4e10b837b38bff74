#pragma once
// One launched browser process with its private profile directory and its pages.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "browser/error.hpp"
#include "browser/options.hpp"
#include "browser/page.hpp"
#include "browser/task.hpp"

namespace dalu::cdp {
class Browser;
}

namespace dalu::browser {

class AsyncRwLock;

class BrowserInstance : public std::enable_shared_from_this<BrowserInstance> {
 public:
  // Launches a browser. Fails with Error::Browser; a created profile directory is left for the sweep.
  static Task<Result<std::shared_ptr<BrowserInstance>>> launch(BrowserOptions options);

  ~BrowserInstance();
  BrowserInstance(const BrowserInstance&) = delete;
  BrowserInstance& operator=(const BrowserInstance&) = delete;

  const std::string& id() const { return id_; }
  const std::optional<std::filesystem::path>& user_data_dir() const { return user_data_dir_; }
  // Process id of the browser (0 once closed); for diagnostics and tests.
  int pid() const;

  Task<Result<PageHandle>> new_page(std::optional<std::string> url);
  std::optional<PageHandle> get_page(std::string_view page_id) const;
  std::vector<std::string> list_pages() const;
  Task<Result<void>> close_page(std::string page_id);

  // Staged close: pages, then the browser (graceful, then kill), then the profile directory.
  // Never fails; closing a closed browser does nothing.
  Task<void> close();

  std::chrono::steady_clock::time_point last_activity() const;
  void touch(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  struct Private;
  BrowserInstance(Private, std::string id, std::filesystem::path dir, std::shared_ptr<cdp::Browser> b);

  // Time limits of the staged close; tests shorten them.
  struct CloseLimits {
    std::chrono::milliseconds lock{2000};
    std::chrono::milliseconds graceful{10000};
    std::chrono::milliseconds exit_wait{3000};
  };
  static void set_close_limits_for_testing(CloseLimits limits);

 private:
  std::string id_;
  std::optional<std::filesystem::path> user_data_dir_;

  mutable std::shared_mutex pages_mutex_;
  std::unordered_map<std::string, PageHandle> pages_;

  std::unique_ptr<AsyncRwLock> browser_lock_;
  std::shared_ptr<cdp::Browser> browser_;  // guarded by browser_lock_

  mutable std::mutex activity_mutex_;
  std::chrono::steady_clock::time_point last_activity_;
};

}  // namespace dalu::browser
