#pragma once
// The registry of running browsers: ids, the browser limit, look-up with idle refresh, the idle
// reaper and the start-up sweep of leftover profile directories.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "browser/error.hpp"
#include "browser/instance.hpp"
#include "browser/launch_pace.hpp"
#include "browser/options.hpp"
#include "browser/task.hpp"

namespace dalu::cdp {
class AsyncSemaphore;
}

namespace dalu::browser {

struct Registry {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<BrowserInstance>> browsers;
};

class BrowserPool {
 public:
  // Sweeps leftover profile directories, then starts the idle reaper on `executor` when the
  // configuration has an idle timeout.
  static std::shared_ptr<BrowserPool> create(Executor executor, PoolConfig config);
  ~BrowserPool();

  Task<Result<std::string>> create_browser(std::optional<BrowserOptions> options = std::nullopt);
  Task<void> destroy_browser(std::string browser_id);
  std::shared_ptr<BrowserInstance> get_browser(std::string_view browser_id) const;
  std::size_t browser_count() const;
  std::vector<std::string> list_browsers() const;
  // Takes every browser out and closes them concurrently. With a limit, browsers whose close has
  // not finished when it passes are killed, so none outlives the call.
  Task<void> destroy_all(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

  // From now on creation fails; used at shutdown so no browser is born after destroy_all.
  void begin_shutdown() { shutting_down_ = true; }

  const PoolConfig& config() const { return config_; }
  // How many launches may run at the same time now (see LaunchPace).
  std::size_t launch_allowance() const;

  struct Private;
  BrowserPool(Private, Executor executor, PoolConfig config);

 private:
  Executor executor_;
  PoolConfig config_;
  std::shared_ptr<Registry> registry_;
  std::size_t in_flight_ = 0;  // creations waiting to launch or launching, guarded by registry_->mutex
  std::unique_ptr<cdp::AsyncSemaphore> launch_slots_;  // launches running at the same time
  mutable std::mutex pace_mutex_;
  LaunchPace pace_;  // the number of launch slots; guarded by pace_mutex_
  std::atomic<bool> shutting_down_{false};
  std::function<void()> stop_reaper_;
};

// Removes the "brovik-" entries of earlier runs from the temporary directory, with the singleton
// directories they link to. A profile whose browser still runs (another service sharing the
// temporary directory) is left alone.
void sweep_stale_brovik_dirs();

// The temporary directory: TMPDIR as given (even empty), else "/tmp".
std::filesystem::path temp_dir();

}  // namespace dalu::browser
