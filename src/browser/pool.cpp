#include "browser/pool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "cdp/async_lock.hpp"
#include "cdp/oneshot.hpp"
#include "cdp/profile.hpp"
#include "events/events.hpp"

namespace asio = boost::asio;

namespace dalu::browser {
namespace {

constexpr const char* kTarget = "dalu_browser::core";

using Clock = std::chrono::steady_clock;

Clock::duration idle_time(const BrowserInstance& b, Clock::time_point now) {
  auto last = b.last_activity();
  return last > now ? Clock::duration::zero() : now - last;
}

// The idle reaper: every interval, takes browsers idle longer than the limit out and closes them.
asio::awaitable<void> reaper_loop(std::weak_ptr<Registry> weak, std::shared_ptr<asio::steady_timer> timer,
                                  Clock::duration interval, Clock::duration idle_timeout) {
  auto next = Clock::now();
  for (;;) {
    // Missed ticks are not skipped: the schedule advances by whole periods.
    next += interval;
    timer->expires_at(next);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;

    auto registry = weak.lock();
    if (!registry) co_return;
    const auto now = Clock::now();
    std::vector<std::string> idle;
    {
      std::shared_lock lock(registry->mutex);
      for (const auto& [id, b] : registry->browsers) {
        if (idle_time(*b, now) > idle_timeout) idle.push_back(id);
      }
    }
    if (idle.empty()) continue;
    std::vector<std::shared_ptr<BrowserInstance>> removed;
    {
      std::unique_lock lock(registry->mutex);
      for (const auto& id : idle) {
        auto it = registry->browsers.find(id);
        if (it == registry->browsers.end() || idle_time(*it->second, now) <= idle_timeout) continue;
        removed.push_back(std::move(it->second));
        registry->browsers.erase(it);
      }
    }
    for (auto& b : removed) {
      co_await b->close();
      DALU_EVENT_INFO(kTarget, "reaper: destroyed idle browser");
    }
  }
}

}  // namespace

std::filesystem::path temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

struct BrowserPool::Private {};

BrowserPool::BrowserPool(Private, Executor executor, PoolConfig config)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      registry_(std::make_shared<Registry>()),
      pace_(config_.launch_concurrency, config_.launch_timeout) {
  launch_slots_ = std::make_unique<cdp::AsyncSemaphore>(pace_.allowance());
}

std::size_t BrowserPool::launch_allowance() const {
  std::lock_guard lock(pace_mutex_);
  return pace_.allowance();
}

std::shared_ptr<BrowserPool> BrowserPool::create(Executor executor, PoolConfig config) {
  sweep_stale_brovik_dirs();
  auto pool = std::make_shared<BrowserPool>(Private{}, executor, std::move(config));
  if (pool->config_.idle_timeout) {
    auto strand = asio::make_strand(executor);
    auto timer = std::make_shared<asio::steady_timer>(strand);
    asio::co_spawn(strand,
                   reaper_loop(pool->registry_, timer, pool->config_.reaper_interval, *pool->config_.idle_timeout),
                   asio::detached);
    pool->stop_reaper_ = [strand, timer] { asio::post(strand, [timer] { timer->cancel(); }); };
  }
  return pool;
}

BrowserPool::~BrowserPool() {
  if (stop_reaper_) stop_reaper_();
  std::unordered_map<std::string, std::shared_ptr<BrowserInstance>> left;
  {
    std::unique_lock lock(registry_->mutex);
    left.swap(registry_->browsers);
  }
  if (left.empty()) return;
  // Close what is left one after the other, in the background.
  auto closer = [](std::unordered_map<std::string, std::shared_ptr<BrowserInstance>> browsers) -> asio::awaitable<void> {
    for (auto& [id, b] : browsers) co_await b->close();
  };
  asio::co_spawn(executor_, closer(std::move(left)), asio::detached);
}

Task<Result<std::string>> BrowserPool::create_browser(std::optional<BrowserOptions> options) {
  if (shutting_down_) co_return Error::pool("Service is shutting down");
  {
    // The place is reserved before the launch, so concurrent creations cannot pass the limit.
    std::unique_lock lock(registry_->mutex);
    if (registry_->browsers.size() + in_flight_ >= config_.max_browsers) {
      co_return Error::pool("Maximum browser limit (" + std::to_string(config_.max_browsers) + ") reached");
    }
    ++in_flight_;
  }
  // Gives the reserved place back unless the browser took it.
  struct Reservation {
    Registry& registry;
    std::size_t& in_flight;
    bool held = true;
    ~Reservation() {
      if (!held) return;
      std::unique_lock lock(registry.mutex);
      --in_flight;
    }
  } reservation{*registry_, in_flight_};

  // Launches take turns: started all at once they share the machine and cross the launch
  // limit together. The limit of each counts from its own process start. How many take their
  // turn together follows how long the last launches took.
  std::shared_ptr<BrowserInstance> instance;
  {
    co_await launch_slots_->acquire();
    cdp::SemaphoreGuard slot(*launch_slots_);
    if (shutting_down_) co_return Error::pool("Service is shutting down");
    // A named local: g++ 12 mishandles temporaries built inside a co_await expression.
    BrowserOptions chosen = options ? std::move(*options) : config_.default_options;
    const auto started = Clock::now();
    auto launched = co_await BrowserInstance::launch(std::move(chosen), config_.launch_timeout);
    const auto took = Clock::now() - started;
    {
      // Before the turn is given back, so the next one is let in under the new allowance.
      std::lock_guard lock(pace_mutex_);
      launch_slots_->set_permits(pace_.record(took, static_cast<bool>(launched)));
    }
    if (!launched) co_return std::move(launched).error();
    instance = std::move(*launched);
  }
  std::unique_lock lock(registry_->mutex);
  --in_flight_;
  reservation.held = false;
  if (shutting_down_) {
    // Shutdown began during the launch: this browser must not outlive it.
    lock.unlock();
    co_await instance->close();
    co_return Error::pool("Service is shutting down");
  }
  std::string id = instance->id();
  registry_->browsers.emplace(id, std::move(instance));
  DALU_EVENT_INFO(kTarget, "Created new browser");
  co_return id;
}

Task<void> BrowserPool::destroy_browser(std::string browser_id) {
  std::shared_ptr<BrowserInstance> instance;
  {
    std::unique_lock lock(registry_->mutex);
    auto it = registry_->browsers.find(browser_id);
    if (it == registry_->browsers.end()) co_return;
    instance = std::move(it->second);
    registry_->browsers.erase(it);
  }
  co_await instance->close();
  DALU_EVENT_INFO(kTarget, "Destroyed browser");
}

std::shared_ptr<BrowserInstance> BrowserPool::get_browser(std::string_view browser_id) const {
  std::shared_ptr<BrowserInstance> found;
  {
    std::shared_lock lock(registry_->mutex);
    auto it = registry_->browsers.find(std::string(browser_id));
    if (it == registry_->browsers.end()) return nullptr;
    found = it->second;
  }
  found->touch();
  return found;
}

std::size_t BrowserPool::browser_count() const {
  std::shared_lock lock(registry_->mutex);
  return registry_->browsers.size();
}

std::vector<std::string> BrowserPool::list_browsers() const {
  std::shared_lock lock(registry_->mutex);
  std::vector<std::string> ids;
  ids.reserve(registry_->browsers.size());
  for (const auto& [id, b] : registry_->browsers) ids.push_back(id);
  return ids;
}

Task<void> BrowserPool::destroy_all(std::optional<std::chrono::steady_clock::duration> limit) {
  std::vector<std::shared_ptr<BrowserInstance>> taken;
  {
    std::unique_lock lock(registry_->mutex);
    for (auto& [id, b] : registry_->browsers) taken.push_back(std::move(b));
    registry_->browsers.clear();
  }
  if (taken.empty()) co_return;

  // All closes run at once; the last one to finish wakes us.
  struct Progress {
    std::mutex mutex;
    std::size_t remaining;
    std::shared_ptr<cdp::Oneshot<bool>> all_done = std::make_shared<cdp::Oneshot<bool>>();
  };
  auto progress = std::make_shared<Progress>();
  progress->remaining = taken.size();
  for (auto& b : taken) {
    auto close_one = [](std::shared_ptr<BrowserInstance> browser, std::shared_ptr<Progress> p) -> asio::awaitable<void> {
      co_await browser->close();
      DALU_EVENT_INFO(kTarget, "destroy_all: browser closed");
      std::lock_guard lock(p->mutex);
      if (--p->remaining == 0) p->all_done->complete(true);
    };
    asio::co_spawn(executor_, close_one(b, progress), asio::detached);
  }
  auto ex = co_await asio::this_coro::executor;
  bool finished = true;
  if (limit) {
    finished = co_await cdp::wait_for(progress->all_done, ex, *limit, false);
  } else {
    finished = co_await progress->all_done->wait();
  }
  if (!finished) {
    // Out of time: nothing may outlive the caller's limit.
    for (auto& b : taken) b->kill_now();
  }
  DALU_EVENT_INFO(kTarget, "destroy_all: complete");
}

void sweep_stale_brovik_dirs() {
  namespace fs = std::filesystem;
  const fs::path dir = temp_dir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    DALU_EVENT_WARN(kTarget, "startup sweep: cannot read temp dir, skipping");
    return;
  }
  std::size_t swept = 0, failed = 0;
  const uid_t me = ::geteuid();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.rfind("brovik-", 0) != 0) continue;
    const fs::path path = dir / name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // Only our own entries: another user's profile in a shared temp dir is not ours to remove.
    if (st.st_uid != me) continue;
    std::error_code rm;
    if (S_ISLNK(st.st_mode)) {
      fs::remove(path, rm);  // the link itself, never its target
    } else if (S_ISDIR(st.st_mode)) {
      // Another service sharing this temporary directory may be running this browser.
      if (cdp::profile_in_use(path)) continue;
      // Its browser was killed without the chance to remove its singleton directory.
      auto singleton = cdp::singleton_dir_of(path);
      fs::remove_all(path, rm);  // does not follow links inside
      if (singleton) cdp::remove_singleton_dir(*singleton);
    } else {
      rm = std::make_error_code(std::errc::not_a_directory);
    }
    if (!rm) {
      ++swept;
    } else if (rm == std::errc::permission_denied || rm == std::errc::operation_not_permitted) {
      continue;
    } else {
      ++failed;
      DALU_EVENT_DEBUG(kTarget, "startup sweep: remove failed");
    }
  }
  if (swept || failed) DALU_EVENT_INFO(kTarget, "startup sweep: cleaned stale brovik dirs");
}

}  // namespace dalu::browser
