#pragma once
// A launched browser: its process, its DevTools connection, and page creation. end() (or releasing
// the last reference) ends a browser that still runs and removes its singleton directory.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cdp/connection.hpp"
#include "cdp/page.hpp"
#include "cdp/process.hpp"

namespace dalu::cdp {

struct LaunchConfig {
  std::optional<std::string> executable;  // absent: found on PATH
  std::filesystem::path user_data_dir;
  bool headless = true;
  Viewport viewport;
  // Extra switches, without the leading dashes: a name, or a name and a value.
  std::vector<std::pair<std::string, std::optional<std::string>>> args;
  std::chrono::steady_clock::duration launch_timeout = std::chrono::seconds(20);
};

struct LaunchError {
  std::string message;
};

// The browser executable found on PATH.
Expected<std::string, LaunchError> detect_executable();

// The whole command line (without the executable) that `config` launches.
std::vector<std::string> launch_arguments(const LaunchConfig& config);

class Browser {
 public:
  // Spawns the browser and waits until Browser.getVersion answers (at most the launch limit,
  // counted from the spawn). On failure the child is killed and reaped and its singleton
  // directory removed; the profile directory is the caller's.
  static boost::asio::awaitable<Expected<std::shared_ptr<Browser>, LaunchError>> launch(
      boost::asio::any_io_executor ex, LaunchConfig config);
  // Does what end() does, in the background, unless end() was awaited.
  ~Browser();
  // Ends the browser: stops the connection and sends SIGKILL to its group when it still runs,
  // then, on the blocking pool, reaps it and removes its singleton directory. Once is enough;
  // later calls return at once.
  boost::asio::awaitable<void> end();

  // Browser.close: the browser closes its windows and exits. Waits at most `limit` for the answer.
  boost::asio::awaitable<Expected<void, CdpError>> close(
      std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);
  // SIGKILL to the browser's process group; reaps it.
  void kill();
  // Waits for the process to exit, at most `limit`.
  boost::asio::awaitable<bool> wait_exit(std::chrono::steady_clock::duration limit);
  // Stops driving the connection: pending commands fail, later ones cannot be sent.
  void stop_connection();

  boost::asio::awaitable<Expected<std::shared_ptr<Page>, CdpError>> new_page();

  pid_t pid() const { return process_->pid(); }
  const Viewport& viewport() const { return viewport_; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }
  boost::asio::any_io_executor executor() const { return ex_; }

 private:
  Browser(boost::asio::any_io_executor ex, std::unique_ptr<Process> process, std::shared_ptr<Connection> connection,
          Viewport viewport, std::filesystem::path profile)
      : ex_(std::move(ex)),
        process_(std::move(process)),
        connection_(std::move(connection)),
        viewport_(viewport),
        profile_(std::move(profile)) {}
  // Notes the singleton directory the profile links to, unless already known. The browser
  // removes that link when it begins to shut down, before it removes the directory, so the
  // link is read while the browser is known to be up.
  void record_singleton_dir();

  boost::asio::any_io_executor ex_;
  std::shared_ptr<Process> process_;  // shared with the blocking job that reaps it
  std::shared_ptr<Connection> connection_;
  Viewport viewport_;
  std::filesystem::path profile_;
  std::optional<std::filesystem::path> singleton_dir_;  // removed once the process is gone
  // The about:blank tab the browser opens at start; the first page takes it over, so its
  // renderer, started during the launch, is not wasted and no stray tab stays open.
  std::string startup_tab_;
  std::atomic<bool> startup_tab_taken_{false};
  std::atomic<bool> ended_{false};
};

}  // namespace dalu::cdp
