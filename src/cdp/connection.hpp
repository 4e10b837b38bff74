#pragma once
// One DevTools connection over Chromium's --remote-debugging-pipe: commands are JSON messages
// ended by a NUL byte written to the browser's fd 3, answers and events come back on its fd 4.
// Every command waits at most a time limit; events are routed by session id.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cdp/expected.hpp"

namespace dalu::cdp {

// The texts a caller sees when a command does not succeed.
inline constexpr std::string_view kTimedOut = "Request timed out.";
inline constexpr std::string_view kReceiverGone = "send failed because receiver is gone";
inline constexpr std::string_view kCanceled = "oneshot canceled";
// The page's renderer died while the command waited in it: no answer will come.
inline constexpr std::string_view kTargetCrashed = "the page crashed";

struct CdpError {
  std::string message;  // "Error <code>: <message>" for protocol errors, or one of the texts above
  std::optional<std::int64_t> code;
};

using Reply = Expected<nlohmann::json, CdpError>;

// Called on the reader thread with an event's method and params. Must be quick and not block.
using EventHandler = std::function<void(std::string_view method, const nlohmann::json& params)>;
// Called once when the session ends: the connection closed ("oneshot canceled") or the session
// was detached ("send failed because receiver is gone").
using CloseHandler = std::function<void(std::string_view reason)>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes ownership of both descriptors (made non-blocking and close-on-exec).
  static std::shared_ptr<Connection> create(boost::asio::any_io_executor ex, int read_fd, int write_fd);
  ~Connection();

  // Starts the reader loop; call once.
  void start();

  // Sends a command and waits for its answer, at most `timeout` (default: the command limit).
  boost::asio::awaitable<Reply> call(std::string_view method, nlohmann::json params,
                                     std::string_view session_id = {},
                                     std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

  // Sends a command without waiting; the answer is awaited later with `wait(ticket)`. Several
  // commands sent back to back travel together instead of one round trip each.
  class Ticket;
  std::shared_ptr<Ticket> send(std::string_view method, nlohmann::json params, std::string_view session_id = {},
                               std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);
  static boost::asio::awaitable<Reply> wait(std::shared_ptr<Ticket> ticket);
  // Ends the wait on `ticket` now with `error`, as if the browser had answered so; the real
  // answer, when it comes, is dropped. Any thread.
  static void abandon(const std::shared_ptr<Ticket>& ticket, CdpError error);
  // A ticket already answered with `error`, for a command that is refused without being sent.
  static std::shared_ptr<Ticket> refused(CdpError error);

  // Event routing: one handler per session id ("" for browser-level events).
  void subscribe(const std::string& session_id, EventHandler handler, CloseHandler on_close = {});
  void unsubscribe(const std::string& session_id);

  // Ends the connection: pending commands fail with "oneshot canceled", later ones with
  // "send failed because receiver is gone". Idempotent.
  void close();
  bool is_open() const { return open_.load(std::memory_order_acquire); }

  // The limit every command gets unless it names its own (30 s). Tests shorten it.
  static std::chrono::steady_clock::duration command_timeout();
  static void set_command_timeout(std::chrono::steady_clock::duration limit);

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> open_{true};
  friend struct Impl;
};

}  // namespace dalu::cdp
