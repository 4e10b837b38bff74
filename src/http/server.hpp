#pragma once
// Listeners and the connection loop. Sockets are opened with close-on-exec; accepted sockets are
// non-blocking and close-on-exec too. Network failures are error codes, never exceptions.
//
// Limits: a request head must be complete within `kHeadTimeout` of the connection's start or of
// the previous answer (which is also the keep-alive idle limit), and a body within `kBodyTimeout`
// of its head; otherwise the connection is closed without an answer. Nothing limits the time the
// service takes to answer or to stream an answer. Open connections are capped below the open-file
// limit (see `connection_cap`); when accept runs out of descriptors the listener pauses until a
// connection closes or `kAcceptBackoff` passes, and the open connections go on being served.
//
// A client that closes its connection while its answer is made or streamed (the end of its
// stream, not data it sends meanwhile) cancels the request: `Request::client_left` is cancelled,
// the handler's cancellation state reads cancelled (nothing in progress is cut short and nothing
// throws), a stream ends, and the connection closes once the handler returns.
//
// Memory: request bodies held by all connections together draw on one budget (`BodyBudget`). A
// body larger than a connection's own allowance takes its size from the budget before it is
// read (a chunked body, once it outgrows the allowance, takes its route's limit); when it does
// not fit, the request waits, unread, for room in arrival order while its body time limit runs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include "http/cancel.hpp"
#include "http/router.hpp"

namespace dalu::http {

using UnixAcceptor = boost::asio::local::stream_protocol::acceptor;
using TcpAcceptor = boost::asio::ip::tcp::acceptor;

// Binds and listens on a unix socket path (backlog: the system maximum). With `file_mode`, the
// socket file is created with those permission bits (less the file-creation mask) rather than
// widened or narrowed afterwards.
boost::system::error_code bind_unix(UnixAcceptor& acceptor, const std::string& path,
                                    std::optional<unsigned> file_mode = std::nullopt);
// Binds 127.0.0.1:port with address reuse, backlog 128. Port 0 lets the system choose.
boost::system::error_code bind_tcp(TcpAcceptor& acceptor, std::uint16_t port);

// The engine's limits. Clients of a local service are quick: seconds, not minutes.
inline constexpr std::chrono::milliseconds kHeadTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kBodyTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kAcceptBackoff = std::chrono::milliseconds(100);
// Descriptors kept free for everything that is not a connection: browsers' pipes (two each, up to
// 50 browsers, more while launching), log files, the event loop's own.
inline constexpr std::size_t kReservedDescriptors = 256;
// Request bodies and answers at least this large count as large buffers. Allocations this large
// get pages of their own (the first gate sets glibc's mmap threshold), returned when freed; once
// no large buffer is in use any more, the rest of the freed memory is trimmed too.
inline constexpr std::size_t kLargeBuffer = 256 * 1024;

// Bytes of request bodies all connections may hold together. Enough for a local service's
// clients to send many large bodies at once; every route's limit (2 MiB by default) fits many
// times, and a body is let in whenever nothing else is held, so one body of any allowed size
// always fits.
inline constexpr std::size_t kBodyBudget = 32 * 1024 * 1024;
// A body this small is a connection's own, like its head: it draws nothing from the budget, so
// small requests are answered whatever large bodies are in flight.
inline constexpr std::size_t kBodyAllowance = 64 * 1024;

// The shared budget for request bodies. Waiters are served in arrival order, so a large body is
// not passed over for ever by smaller ones. Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacity = kBodyBudget) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The budget used when none is given: `kBodyBudget` bytes for the whole process.
  static std::shared_ptr<BodyBudget> process_default();

  std::size_t capacity() const { return capacity_; }
  std::size_t held() const;
  std::size_t waiting() const;  // requests waiting for room

  // Takes `bytes`, waiting for room (on the calling coroutine's executor) until `until` at the
  // latest. Returns whether they were taken; taken bytes are given back with `give_back`.
  boost::asio::awaitable<bool> take(std::size_t bytes, std::chrono::steady_clock::time_point until);
  void give_back(std::size_t bytes);

 private:
  struct Waiter {
    std::size_t bytes = 0;
    bool granted = false;
    std::function<void()> wake;
  };
  bool fits(std::size_t bytes) const { return held_ == 0 || held_ + bytes <= capacity_; }
  // Grants waiters from the front while they fit; returns their wakes (called unlocked).
  std::vector<std::function<void()>> grant_locked();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

struct ServerLimits {
  std::chrono::milliseconds head_timeout = kHeadTimeout;  // head, counted from the start or the last answer
  std::chrono::milliseconds body_timeout = kBodyTimeout;  // body, counted from its head
  std::chrono::milliseconds accept_backoff = kAcceptBackoff;  // pause after running out of descriptors
  std::size_t max_connections = 0;  // 0: connection_cap() of the open-file limit at creation
  std::shared_ptr<BodyBudget> body_budget;  // empty: BodyBudget::process_default()
};

// The most open connections for an open-file limit: the limit less `kReservedDescriptors`, but
// never less than a quarter of it (and at least 1).
std::size_t connection_cap(std::uint64_t open_file_limit);

// What the listeners of one service share: the limits and the count of open connections. Both
// listeners of the service use the process's default gate unless given one.
class ConnectionGate {
 public:
  explicit ConnectionGate(ServerLimits limits = {});
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // The gate the accept loops use when none is given, made on first use.
  static std::shared_ptr<ConnectionGate> process_default();

  const ServerLimits& limits() const { return limits_; }
  std::size_t max_connections() const { return limits_.max_connections; }
  std::size_t open_connections() const;
  std::uint64_t failed_accepts() const;  // accepts that failed for lack of descriptors or memory

  // Engine side. Takes a place when one is free; otherwise `wake` is kept and called (from any
  // thread, once) when a connection ends.
  bool acquire_or_notify(std::function<void()> wake);
  // Calls `wake` once when a connection ends.
  void notify_on_release(std::function<void()> wake);
  void release();
  void count_failed_accept();

 private:
  ServerLimits limits_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::uint64_t failed_accepts_ = 0;
  std::vector<std::function<void()>> waiters_;
};

// Called when accepting fails, once for each run of failures with the same error (the loop
// goes on: after a pause when descriptors or memory ran out, at once otherwise).
using AcceptErrorFn = std::function<void(const boost::system::error_code&)>;

// Accepts until `stop` is cancelled, starting one detached connection task (on a strand of its
// own) per socket; the acceptor itself stays open. Spawn it on a strand. Ends without throwing.
// The loop shares ownership of its acceptor, so stopping it never races the acceptor's end.
// `gate`: the limits and the shared connection count (empty: the process's default gate).
boost::asio::awaitable<void> accept_loop(std::shared_ptr<UnixAcceptor> acceptor, std::shared_ptr<const Router> app,
                                         AcceptErrorFn on_error, CancellationToken stop,
                                         std::shared_ptr<ConnectionGate> gate = {});
boost::asio::awaitable<void> accept_loop(std::shared_ptr<TcpAcceptor> acceptor, std::shared_ptr<const Router> app,
                                         AcceptErrorFn on_error, CancellationToken stop,
                                         std::shared_ptr<ConnectionGate> gate = {});

}  // namespace dalu::http
