#include "browser/instance.hpp"

#include <cstdlib>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "blocking/blocking.hpp"
#include "browser/ids.hpp"
#include "browser/pool.hpp"
#include "cdp/async_lock.hpp"
#include "cdp/browser.hpp"
#include "events/events.hpp"
#include "jsonread/utf8.hpp"

namespace asio = boost::asio;

namespace dalu::browser {
namespace {

constexpr const char* kTarget = "dalu_browser::core";

std::atomic<std::int64_t> g_pages_ms{10000}, g_lock_ms{2000}, g_graceful_ms{10000}, g_exit_ms{3000};

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && jsonread::is_valid_utf8(v)) return true;
  }
  return false;
}

std::optional<std::string> choose_executable(const BrowserOptions& options) {
  if (options.chrome_path) return options.chrome_path;
  for (const char* candidate : {"/usr/bin/google-chrome", "/usr/bin/chromium", "/snap/bin/chromium"}) {
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return std::string(candidate);
  }
  return std::nullopt;
}

// The profile directory with everything in it, removed on the blocking pool: a profile holds
// thousands of files. The browser's singleton directory beside it goes with the browser's process
// (see cdp::Browser).
void remove_tree(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

Task<void> remove_profile(const std::filesystem::path& dir) {
  // A named local: g++ 12 destroys temporaries built inside a co_await expression twice.
  auto job = [dir] { remove_tree(dir); };
  co_await blocking::run(std::move(job));
}

}  // namespace

struct BrowserInstance::Private {};

void BrowserInstance::set_close_limits_for_testing(CloseLimits limits) {
  g_pages_ms = limits.pages.count();
  g_lock_ms = limits.lock.count();
  g_graceful_ms = limits.graceful.count();
  g_exit_ms = limits.exit_wait.count();
}

BrowserInstance::BrowserInstance(Private, std::string id, std::filesystem::path dir, std::shared_ptr<cdp::Browser> browser)
    : id_(std::move(id)),
      user_data_dir_(std::move(dir)),
      pid_(browser->pid()),
      browser_lock_(std::make_unique<cdp::AsyncRwLock>(browser->executor())),
      browser_(std::move(browser)),
      process_(browser_),
      last_activity_(std::chrono::steady_clock::now()) {}

Task<Result<std::shared_ptr<BrowserInstance>>> BrowserInstance::launch(BrowserOptions options,
                                                                       std::chrono::steady_clock::duration launch_timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::string id = new_uuid_v4();
  std::filesystem::path dir = temp_dir() / ("brovik-" + id);

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) co_return Error::browser("Failed to create user data dir: " + ec.message());

  cdp::LaunchConfig config;
  config.viewport = cdp::Viewport{options.viewport_width, options.viewport_height};
  config.headless = true;
  if (!options.headless) {
    if (display_available()) {
      config.headless = false;
    } else {
      DALU_EVENT_WARN(kTarget,
                      "No display found (DISPLAY/WAYLAND_DISPLAY not set). Falling back to headless mode. Use "
                      "screenshot streaming to view remotely.");
    }
  }
  config.user_data_dir = dir;
  config.args.emplace_back("disable-gpu", std::nullopt);
  config.args.emplace_back("no-default-browser-check", std::nullopt);
  if (options.user_agent) config.args.emplace_back("user-agent", *options.user_agent);
  config.executable = choose_executable(options);
  config.launch_timeout = launch_timeout;

  auto launched = co_await cdp::Browser::launch(ex, std::move(config));
  if (!launched) {
    // Nothing will ever use this profile: the browser, if it started, has been killed.
    co_await remove_profile(dir);
    co_return Error::browser(launched.error().message);
  }
  co_return std::make_shared<BrowserInstance>(Private{}, std::move(id), std::move(dir), std::move(*launched));
}

BrowserInstance::~BrowserInstance() {
  if (browser_lock_->try_lock()) {
    if (auto browser = std::move(browser_)) {
      DALU_EVENT_WARN(kTarget, "BrowserInstance dropped without close(); use pool.destroy_all() for clean shutdown");
      browser.reset();  // ends the browser process
    }
    browser_lock_->unlock();
  }
  if (auto browser = process_.lock()) browser->stop_connection();
  // In the background; the service drains the blocking pool before it exits.
  if (user_data_dir_) blocking::post([dir = *user_data_dir_] { remove_tree(dir); });
}

void BrowserInstance::kill_now() {
  if (auto browser = process_.lock()) {
    browser->stop_connection();
    browser->kill();
  }
}

std::chrono::steady_clock::time_point BrowserInstance::last_activity() const {
  std::lock_guard lock(activity_mutex_);
  return last_activity_;
}

void BrowserInstance::touch(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(activity_mutex_);
  last_activity_ = now;
}

Task<Result<PageHandle>> BrowserInstance::new_page(std::optional<std::string> url) {
  std::shared_ptr<cdp::Page> page;
  {
    co_await browser_lock_->lock_shared();
    cdp::SharedLockGuard guard(*browser_lock_);
    if (!browser_) co_return Error::browser("browser is closed");
    auto opened = co_await browser_->new_page();
    if (!opened) co_return Error::page(opened.error().message);
    page = std::move(*opened);
  }
  PageHandle handle(std::move(page));
  if (url) {
    auto navigated = co_await handle.navigate(std::move(*url));
    if (!navigated) {
      // Nobody could reach this tab any more: close it instead of leaving it open.
      (void)co_await handle.cdp().close();
      co_return std::move(navigated).error();
    }
  }
  {
    std::unique_lock lock(pages_mutex_);
    pages_.emplace(handle.id(), handle);
  }
  co_return handle;
}

std::optional<PageHandle> BrowserInstance::get_page(std::string_view page_id) const {
  std::shared_lock lock(pages_mutex_);
  auto it = pages_.find(std::string(page_id));
  if (it == pages_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> BrowserInstance::list_pages() const {
  std::shared_lock lock(pages_mutex_);
  std::vector<std::string> ids;
  ids.reserve(pages_.size());
  for (const auto& [id, page] : pages_) ids.push_back(id);
  return ids;
}

std::optional<PageHandle> BrowserInstance::take_page(const std::string& page_id) {
  std::unique_lock lock(pages_mutex_);
  auto it = pages_.find(page_id);
  if (it == pages_.end()) return std::nullopt;
  PageHandle page = std::move(it->second);
  pages_.erase(it);
  return page;
}

Task<Result<void>> BrowserInstance::close_page(std::string page_id) {
  auto page = take_page(page_id);
  if (!page) co_return Result<void>();
  auto closed = co_await page->cdp().close();
  if (!closed) co_return Error::page(closed.error().message);
  co_return Result<void>();
}

Task<void> BrowserInstance::close() {
  // The pages first, one after the other; their failures do not stop the close. The stage
  // as a whole is bounded: a browser that stopped answering would otherwise cost the command
  // limit once per page. Pages left when the bound passes are only taken out of the table;
  // closing the browser closes their tabs.
  const auto pages_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_pages_ms.load());
  for (const auto& page_id : list_pages()) {
    auto page = take_page(page_id);
    if (!page) continue;
    const auto left = pages_deadline - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) (void)co_await page->cdp().close(left);
  }

  // Then the browser handle, under its write lock: page creations in flight hold it, so the wait
  // is bounded, and a browser whose lock cannot be had is cut off and its profile removed.
  if (!co_await browser_lock_->try_lock_for(std::chrono::milliseconds(g_lock_ms.load()))) {
    DALU_EVENT_WARN(kTarget, "close: write-lock acquisition timed out; aborting handler and skipping graceful close");
    if (auto browser = process_.lock()) browser->stop_connection();
    co_await remove_profile(*user_data_dir_);
    co_return;
  }
  cdp::UniqueLockGuard guard(*browser_lock_);

  // Take the handle out; an empty slot means it was closed before.
  auto browser = std::move(browser_);
  browser_.reset();
  if (!browser) co_return;

  // Ask the browser to close; when it does not answer in time or refuses, kill its process
  // group. Either way wait a bounded time for the process to exit.
  const auto exit_wait = std::chrono::milliseconds(g_exit_ms.load());
  auto closed = co_await browser->close(std::chrono::milliseconds(g_graceful_ms.load()));
  bool killed = false;
  if (closed) {
    (void)co_await browser->wait_exit(exit_wait);
  } else {
    if (closed.error().message == cdp::kTimedOut) {
      DALU_EVENT_WARN(kTarget, "Browser::close timed out; falling back to kill");
    } else {
      DALU_EVENT_WARN(kTarget, "Browser::close returned err; falling back to kill");
    }
    browser->kill();
    (void)co_await browser->wait_exit(exit_wait);
    killed = true;
  }
  // After a kill the connection is stopped here; after a graceful close it ends by itself.
  if (killed) browser->stop_connection();
  // Release the handle (which ends a process still running), then remove the profile.
  co_await browser->end();
  browser.reset();
  co_await remove_profile(*user_data_dir_);
}

}  // namespace dalu::browser
