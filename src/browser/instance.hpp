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
class AsyncRwLock;
}  // namespace dalu::cdp

namespace dalu::browser {

class BrowserInstance : public std::enable_shared_from_this<BrowserInstance> {
 public:
  // Launches a browser, waiting at most `launch_timeout` from the start of its process for its
  // first answer. Fails with Error::Browser; a failed launch leaves no profile directory.
  static Task<Result<std::shared_ptr<BrowserInstance>>> launch(
      BrowserOptions options, std::chrono::steady_clock::duration launch_timeout = kLaunchTimeout);

  ~BrowserInstance();
  BrowserInstance(const BrowserInstance&) = delete;
  BrowserInstance& operator=(const BrowserInstance&) = delete;

  const std::string& id() const { return id_; }
  const std::optional<std::filesystem::path>& user_data_dir() const { return user_data_dir_; }
  // Process id of the browser as launched; for diagnostics and tests.
  int pid() const { return pid_; }
  // Last resort at shutdown: SIGKILL to the browser's processes, whatever else is going on.
  void kill_now();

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
  BrowserInstance(Private, std::string id, std::filesystem::path dir, std::shared_ptr<cdp::Browser> browser);

  // Time limits of the staged close; tests shorten them.
  struct CloseLimits {
    std::chrono::milliseconds lock{2000};
    std::chrono::milliseconds graceful{10000};
    std::chrono::milliseconds exit_wait{3000};
    std::chrono::milliseconds pages{10000};  // the whole page stage
  };
  static void set_close_limits_for_testing(CloseLimits limits);

 private:
  std::optional<PageHandle> take_page(const std::string& page_id);  // out of the table

  std::string id_;
  std::optional<std::filesystem::path> user_data_dir_;
  int pid_ = 0;

  mutable std::shared_mutex pages_mutex_;
  std::unordered_map<std::string, PageHandle> pages_;

  std::unique_ptr<cdp::AsyncRwLock> browser_lock_;
  std::shared_ptr<cdp::Browser> browser_;  // guarded by browser_lock_
  std::weak_ptr<cdp::Browser> process_;    // for the last-resort kill, whoever holds the lock

  mutable std::mutex activity_mutex_;
  std::chrono::steady_clock::time_point last_activity_;
};

}  // namespace dalu::browser
