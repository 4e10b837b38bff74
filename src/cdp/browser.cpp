/*
 * Launches a browser child over a DevTools pipe and manages its end. launch takes or finds the
 * executable, spawns it with the built command line, starts the Connection on the pipe descriptors
 * and waits for Browser.getVersion before handing out the Browser. The singleton directory is
 * noted only once the browser is known to be up. end and the destructor share one ended_ flag, so
 * the close-kill-reap-remove sequence runs once, either awaited or posted to the blocking pool.
 * new_page reuses the startup tab once, then opens new tabs.
 */
#include "cdp/browser.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "blocking/blocking.hpp"
#include "cdp/profile.hpp"

namespace asio = boost::asio;
using nlohmann::json;

namespace dalu::cdp {

Expected<std::string, LaunchError> detect_executable() {
  const char* path = std::getenv("PATH");
  // An unset PATH uses a fixed default; a PATH set to empty yields no directories and the search
  // fails.
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // Names form the outer loop: for example, chromium in the last PATH directory wins over
  // google-chrome in the first. Empty entries are skipped, not taken as the current directory.
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "chrome"}) {
    std::stringstream ss(dirs);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
      if (dir.empty()) continue;
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return LaunchError{"Could not auto detect a chrome executable"};
}

std::vector<std::string> launch_arguments(const LaunchConfig& config) {
  std::vector<std::string> args = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + config.user_data_dir.string(),
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
  };
  if (config.headless) args.push_back("--headless");
  if (::geteuid() == 0) args.push_back("--no-sandbox");  // the browser refuses to run as root otherwise
  for (const auto& [name, value] : config.args) {
    // For example, {"window-size", "800,600"} gives --window-size=800,600 and {"mute-audio", none}
    // gives --mute-audio; these come after the built-in switches and before the start URL.
    args.push_back(value ? "--" + name + "=" + *value : "--" + name);
  }
  args.push_back("about:blank");
  return args;
}

asio::awaitable<Expected<std::shared_ptr<Browser>, LaunchError>> Browser::launch(asio::any_io_executor ex,
                                                                                 LaunchConfig config) {
  std::string executable;
  if (config.executable) {
    executable = *config.executable;
  } else {
    auto found = detect_executable();
    if (!found) co_return found.error();
    executable = *found;
  }
  int read_fd = -1, write_fd = -1;
  // Process::spawn fills read_fd and write_fd with the pipe ends that the Connection then owns.
  auto spawned = Process::spawn(executable, launch_arguments(config), read_fd, write_fd);
  if (!spawned) co_return LaunchError{"Failed to launch browser " + executable + ": " + spawned.error()};

  // Reading starts before any command is sent, so the answer to getVersion is caught.
  auto connection = Connection::create(ex, read_fd, write_fd);
  connection->start();
  auto browser = std::shared_ptr<Browser>(
      new Browser(ex, std::move(*spawned), connection, config.viewport, config.user_data_dir));

  // The launch limit counts from the spawn.
  Reply version = co_await connection->call("Browser.getVersion", json::object(), {}, config.launch_timeout);
  if (!version) {
    co_await browser->end();  // kills and reaps the child, then removes its singleton directory
    const auto& message = version.error().message;
    if (message == kTimedOut) co_return LaunchError{"Browser launch timed out: no answer within the launch limit"};
    // Both come from a connection that ended with its pipe, which at this point means the process
    // went away.
    if (message == kCanceled || message == kReceiverGone)
      co_return LaunchError{"Browser process exited before answering (" + executable + ")"};
    co_return LaunchError{"Browser launch failed: " + message};
  }
  // Recorded only after getVersion answered, when the singleton link is known to exist.
  browser->record_singleton_dir();
  // A failed or unexpected Target.getTargets answer only leaves startup_tab_ empty, so new_page
  // opens fresh tabs.
  Reply targets = co_await connection->call("Target.getTargets", json::object());
  if (targets && targets->contains("targetInfos") && (*targets)["targetInfos"].is_array()) {
    for (const auto& t : (*targets)["targetInfos"]) {
      // Only an unattached about:blank page qualifies, and the first match is taken.
      if (t.value("type", "") == "page" && t.value("url", "") == "about:blank" && !t.value("attached", false)) {
        browser->startup_tab_ = t.value("targetId", "");
        break;
      }
    }
  }
  co_return browser;
}

namespace {

// Blocking, for the pool: waits until the killed process is gone, then removes its singleton
// directory. A browser killed during its own shutdown has removed the profile's link already but
// not yet the directory, hence the one noted earlier when there is one.
void finish(Process& process, std::optional<std::filesystem::path> singleton_dir,
            const std::filesystem::path& profile) {
  // The process is reaped first, so the directory is removed only once nothing can still be using
  // it.
  process.reap();
  // Without a noted directory the link is read now; if it is already gone, nothing is removed.
  if (!singleton_dir) singleton_dir = singleton_dir_of(profile);
  if (singleton_dir) remove_singleton_dir(*singleton_dir);
}

}  // namespace

asio::awaitable<void> Browser::end() {
  // The exchange makes end and the destructor share one run: whichever sets ended_ first does the
  // work, and every later call returns at once.
  if (ended_.exchange(true)) co_return;
  connection_->close();
  // The connection is closed before the kill, so pending commands fail at once rather than waiting
  // out their deadlines.
  process_->kill();
  // A named local: g++ 12 destroys temporaries built inside a co_await expression twice.
  auto job = [process = process_, singleton_dir = singleton_dir_, profile = profile_] {
    finish(*process, singleton_dir, profile);
  };
  co_await blocking::run(std::move(job));
}

Browser::~Browser() {
  if (ended_.exchange(true)) return;
  connection_->close();
  process_->kill();
  // A destructor cannot await, so the same job is posted to the blocking pool and left to run on
  // its own.
  blocking::post([process = process_, singleton_dir = singleton_dir_, profile = profile_] {
    finish(*process, singleton_dir, profile);
  });
}

void Browser::record_singleton_dir() {
  if (!singleton_dir_) singleton_dir_ = singleton_dir_of(profile_);
}

asio::awaitable<Expected<void, CdpError>> Browser::close(std::optional<std::chrono::steady_clock::duration> limit) {
  // Noted before Browser.close is sent, because the browser removes the profile's link as it
  // starts to shut down.
  record_singleton_dir();
  Reply r = co_await connection_->call("Browser.close", json::object(), {}, limit);
  if (!r) co_return r.error();
  co_return Expected<void, CdpError>();
}

void Browser::kill() { process_->kill(); }

asio::awaitable<bool> Browser::wait_exit(std::chrono::steady_clock::duration limit) {
  co_return co_await process_->wait_exit(ex_, limit);
}

void Browser::stop_connection() { connection_->close(); }

asio::awaitable<Expected<std::shared_ptr<Page>, CdpError>> Browser::new_page() {
  // The exchange lets exactly one call try the startup tab, even when several pages are opened at
  // once.
  if (!startup_tab_.empty() && !startup_tab_taken_.exchange(true)) {
    auto page = co_await Page::open(connection_, ex_, viewport_, startup_tab_);
    if (page) co_return page;
    // The startup tab is gone or unusable: open a new one as usual.
  }
  co_return co_await Page::open(connection_, ex_, viewport_);
}

}  // namespace dalu::cdp
