#include "http/server.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <charconv>
#include <limits>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <spdlog/spdlog.h>

#include "blocking/blocking.hpp"
#include "events/events.hpp"
#include "http/head.hpp"
#include "http/sse.hpp"

namespace dalu::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr const char* kTarget = "dalu_browser::server";

error_code errno_code(int e) { return error_code(e, boost::system::system_category()); }

bool status_has_no_body(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

void append_status_line(std::string& out, unsigned status) {
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
}

void append_headers(std::string& out, const Headers& headers) {
  for (const auto& [name, value] : headers.fields()) {
    // Names and values are ours or a handler's; a line break in them would split the answer.
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
}

// The head of a plain answer; the body (unless `head_only`) follows it on the wire.
std::string serialize_head(const Response& res, bool keep_alive, bool client_asked_keep_alive_10) {
  std::string out;
  out.reserve(128 + res.headers.size() * 48);
  append_status_line(out, res.status);
  append_headers(out, res.headers);
  if (!status_has_no_body(res.status)) out.append("content-length: ").append(std::to_string(res.body.size())).append("\r\n");
  if (!keep_alive)
    out.append("connection: close\r\n");
  else if (client_asked_keep_alive_10)
    out.append("connection: keep-alive\r\n");
  out.append("\r\n");
  return out;
}

// Large buffers get pages of their own (see ConnectionGate), so a body's room reserved from its
// Content-Length costs resident memory only as the body arrives, and goes back when freed. What
// large requests leave in glibc's heaps besides (parsed documents, answers) is given back too:
// each request that holds a large buffer counts here, and when the last one is done the free
// memory is trimmed, on the blocking pool: a trim walks every heap and may take milliseconds.
std::atomic<std::size_t> large_buffers_in_use{0};

class LargeBufferUse {
 public:
  LargeBufferUse() = default;
  LargeBufferUse(const LargeBufferUse&) = delete;
  LargeBufferUse& operator=(const LargeBufferUse&) = delete;
  ~LargeBufferUse() {
    if (held_ && large_buffers_in_use.fetch_sub(1) == 1) blocking::post([] { ::malloc_trim(0); });
  }
  void hold_if(std::size_t size) {
    if (held_ || size < kLargeBuffer) return;
    held_ = true;
    large_buffers_in_use.fetch_add(1);
  }
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// Bytes of the body budget taken for one request, given back when the request is done.
class BodyHold {
 public:
  explicit BodyHold(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold() { give_back(); }
  bool held() const { return bytes_ > 0; }
  void give_back() {
    if (bytes_ > 0) budget_->give_back(bytes_);
    bytes_ = 0;
  }
  // Waits for room until `until`; false when the time ran out first.
  asio::awaitable<bool> take(std::size_t bytes, std::chrono::steady_clock::time_point until) {
    if (bytes == 0 || held()) co_return true;
    const bool taken = co_await budget_->take(bytes, until);
    if (taken) bytes_ = bytes;
    co_return taken;
  }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::size_t bytes_ = 0;
};

// Ends the connection's reads when a time limit passes. Lives on the connection's strand: the
// timer's handler runs there too, so it never races the reads it ends.
template <class Socket>
class ReadDeadline {
 public:
  ReadDeadline(const asio::any_io_executor& executor, Socket& socket)
      : timer_(executor), state_(std::make_shared<State>()) {
    state_->socket = &socket;
  }
  ~ReadDeadline() {
    state_->socket = nullptr;
    timer_.cancel();
  }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;

  void arm(std::chrono::milliseconds limit) {
    const std::uint64_t generation = ++state_->generation;
    timer_.expires_after(limit);
    timer_.async_wait([state = state_, generation](const error_code& ec) {
      // A completion already queued when the deadline was moved or dropped is stale.
      if (ec || generation != state->generation || !state->socket) return;
      state->expired = true;
      // A read in progress ends at once; a read started afterwards finds the receive side shut.
      error_code ignored;
      state->socket->shutdown(asio::socket_base::shutdown_receive, ignored);
      state->socket->cancel(ignored);
    });
  }
  void disarm() {
    ++state_->generation;
    timer_.cancel();
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    Socket* socket = nullptr;
    std::uint64_t generation = 0;
    bool expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// A place in the gate, given back when the connection ends.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<ConnectionGate> gate) : gate_(std::move(gate)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept : gate_(std::move(other.gate_)) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (gate_) gate_->release();
  }

 private:
  std::shared_ptr<ConnectionGate> gate_;
};

// Watches a connection for its client leaving while an answer is made or streamed: the end of
// its stream (or an error on it) cancels `left`. Data arriving meanwhile is a pipelined request,
// not a leaving: the watch ends there. Lives on the connection's strand, as its handler does.
template <class Socket>
class ClientWatch {
 public:
  ClientWatch(Socket& socket, CancellationToken left) : state_(std::make_shared<State>()) {
    state_->socket = &socket;
    state_->left = std::move(left);
  }
  ~ClientWatch() { stop(); }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  void start() {
    state_->watching = true;
    arm(state_);
  }
  // Ends the watch; the socket is not touched by it afterwards.
  void stop() {
    if (!state_->watching) return;
    state_->watching = false;
    if (state_->pending) state_->stop.emit(asio::cancellation_type::total);
  }

 private:
  struct State {
    Socket* socket = nullptr;
    CancellationToken left;
    asio::cancellation_signal stop;
    bool watching = false;
    bool pending = false;  // a wait for readiness is outstanding
  };
  enum class Seen { nothing, data, end };

  static Seen look(State& state) {
    char byte;
    ssize_t n = ::recv(state.socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Seen::data;
    if (n == 0) return Seen::end;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Seen::nothing : Seen::end;
  }

  // Reacts to what `look` saw; false when the watch is over.
  static bool settle(const std::shared_ptr<State>& state, Seen seen) {
    if (seen == Seen::nothing) return true;
    state->watching = false;
    if (seen == Seen::end) state->left.cancel();  // last: it may end the connection's task
    return false;
  }

  static void arm(const std::shared_ptr<State>& state) {
    state->pending = true;
    state->socket->async_wait(asio::socket_base::wait_read,
                              asio::bind_cancellation_slot(state->stop.slot(), [state](const error_code& ec) {
                                state->pending = false;
                                if (!state->watching || ec == asio::error::operation_aborted) return;
                                if (settle(state, ec ? Seen::end : look(*state))) arm(state);
                              }));
    // The wait reports only what arrives after it began: look at what came before.
    if (!settle(state, look(*state))) {
      if (state->pending) state->stop.emit(asio::cancellation_type::total);
    }
  }

  std::shared_ptr<State> state_;
};

// Runs the route's handler as a call of its own, which the client's leaving cancels: the call's
// cancellation state then reads cancelled, for the waits that could last long to see between
// their looks. No operation in progress is cut short by it, and nothing throws.
asio::awaitable<Response> run_handler(std::shared_ptr<const Router> app, Request& req, asio::cancellation_signal& signal) {
  co_await asio::this_coro::reset_cancellation_state(
      asio::enable_terminal_cancellation(), [](asio::cancellation_type_t) { return asio::cancellation_type::none; });
  co_await asio::this_coro::throw_if_cancelled(false);
  // A client that left before the call's state existed.
  if (req.client_left.is_cancelled()) signal.emit(asio::cancellation_type::terminal);
  co_return co_await app->dispatch(req);
}

asio::awaitable<Response> answer(std::shared_ptr<const Router> app, Request& req) {
  asio::cancellation_signal signal;
  const auto id = req.client_left.on_cancel([&signal] { signal.emit(asio::cancellation_type::terminal); });
  try {
    Response res = co_await asio::co_spawn(req.executor, run_handler(std::move(app), req, signal),
                                           asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable));
    req.client_left.remove(id);
    co_return res;
  } catch (...) {
    req.client_left.remove(id);
    throw;
  }
}

template <class Socket>
void close_socket(Socket& socket) {
  error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_both, ignored);
  socket.close(ignored);
}

template <class Socket>
asio::awaitable<bool> write_all(Socket& socket, std::string_view data, error_code& ec) {
  co_await asio::async_write(socket, asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Streams a server-sent-event answer. Returns whether the connection may serve another request.
template <class Socket>
asio::awaitable<bool> write_stream(Socket& socket, Response& res, bool head_only, bool keep_alive, unsigned version,
                                   const CancellationToken& client_left, error_code& ec) {
  // From here the connection holds the one reference of its own; when it is the last one and
  // nothing is queued, the producer has gone without finishing.
  auto stream = std::move(res.stream);
  // A client that leaves ends the stream at once; its producer learns it from the stream.
  const auto left_id = client_left.on_cancel(
      [weak = std::weak_ptr<SseStream>(stream), executor = asio::any_io_executor(socket.get_executor())] {
        asio::post(executor, [weak] {
          if (auto s = weak.lock()) s->close_from_client();
        });
      });
  struct Forget {
    const CancellationToken& token;
    std::uint64_t id;
    ~Forget() { token.remove(id); }
  } forget{client_left, left_id};
  bool chunked = version >= 11;
  std::string head;
  append_status_line(head, res.status);
  append_headers(head, res.headers);
  if (chunked) head.append("transfer-encoding: chunked\r\n");
  if (!chunked || !keep_alive) head.append("connection: close\r\n");
  head.append("\r\n");
  if (head_only) {
    stream->close_from_client();
    if (chunked) head.append("0\r\n\r\n");
    co_return co_await write_all(socket, head, ec) && keep_alive && chunked;
  }
  // What is ready is written together: the head, the events already queued and, when the
  // stream is over, the closing chunk go out in one write (no small writes for Nagle to hold).
  // The head waits for the first event or keep-alive comment, so a quick answer is one write.
  std::string out = std::move(head);
  bool head_only_pending = true;
  auto frame = [&](const std::string& chunk) {
    if (chunked) {
      char hex[20];
      auto [end, _] = std::to_chars(hex, hex + sizeof hex, chunk.size(), 16);
      out.append(hex, end).append("\r\n").append(chunk).append("\r\n");
    } else {
      out.append(chunk);
    }
  };
  for (;;) {
    if (stream.use_count() == 1 && stream->idle()) break;
    std::string chunk;
    auto ready = stream->try_next_chunk(chunk);
    if (ready == SseStream::Ready::ended) break;
    if (ready == SseStream::Ready::none) {
      if (!out.empty() && !head_only_pending) {
        if (!co_await write_all(socket, out, ec)) {
          stream->close_from_client();
          co_return false;
        }
        out.clear();
      }
      auto next = co_await stream->next_chunk();
      if (!next) break;
      chunk = std::move(*next);
    }
    frame(chunk);
    head_only_pending = false;
  }
  stream->close_from_client();
  if (client_left.is_cancelled()) co_return false;
  if (chunked) out.append("0\r\n\r\n");
  if (!co_await write_all(socket, out, ec)) co_return false;
  co_return chunked && keep_alive;
}

template <class Socket>
asio::awaitable<void> serve(Socket socket, std::shared_ptr<const Router> app, Listener which, ServerLimits limits,
                            [[maybe_unused]] ConnectionSlot slot) {
  [[maybe_unused]] const char* error_prefix = which == Listener::unix_socket ? "Connection error: " : "TCP connection error: ";
  const auto budget = limits.body_budget ? limits.body_budget : BodyBudget::process_default();
  beast::flat_buffer buffer;
  error_code ec;
  auto executor = co_await asio::this_coro::executor;
  // Armed only while waiting for a head or a body, never while an answer is made or streamed.
  ReadDeadline<Socket> deadline(executor, socket);
  auto timed_out = [&]([[maybe_unused]] const char* what) {
    DALU_EVENT_DEBUG(kTarget, "{}{} not received in time", error_prefix, what);
  };
  deadline.arm(limits.head_timeout);

  // A connection that opens with the HTTP/2 preface is closed without an answer; any other first
  // bytes are the start of an HTTP/1 request.
  for (;;) {
    auto data = buffer.data();
    std::string_view have(static_cast<const char*>(data.data()), data.size());
    std::size_t n = std::min(have.size(), kHttp2Preface.size());
    if (have.substr(0, n) != kHttp2Preface.substr(0, n)) break;
    if (n == kHttp2Preface.size()) {
      DALU_EVENT_DEBUG(kTarget, "{}{}", error_prefix, "HTTP/2 is not supported");
      close_socket(socket);
      co_return;
    }
    std::size_t got = co_await socket.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || deadline.expired()) {
      if (deadline.expired())
        timed_out("request head");
      else if (ec != asio::error::eof)
        DALU_EVENT_DEBUG(kTarget, "{}{}", error_prefix, ec.message());
      close_socket(socket);
      co_return;
    }
    buffer.commit(got);
  }

  for (;;) {
    // Declared first so that they go last, after the body and the answer are freed.
    LargeBufferUse large;
    BodyHold body(budget);
    RequestParser parser;
    limit_head(parser);
    co_await bhttp::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (deadline.expired()) {
      timed_out("request head");
      break;
    }
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) break;
      if (auto status = head_refusal_status(ec)) {
        // A request we cannot read: answer it once and close.
        std::string out = serialize_head(empty_response(*status), false, false);
        error_code ignored;
        co_await write_all(socket, out, ignored);
      }
      DALU_EVENT_DEBUG(kTarget, "{}{}", error_prefix, ec.message());
      break;
    }
    deadline.disarm();

    auto& head = parser.get();
    Request req = request_from_head(head, which);
    req.executor = executor;
    app->resolve(req);

    bool keep_alive = head.keep_alive();
    const bool head_only = req.method == "HEAD";
    const bool ka10 = keep_alive && req.version == 10;
    const std::size_t limit = app->body_limit(req);
    auto length = parser.content_length();
    if (length && *length > limit) {
      req.body_too_large = true;
    } else if (!parser.is_done() && length && buffer.size() >= *length) {
      // The whole body came with the head: take it from the buffer without another read.
      large.hold_if(static_cast<std::size_t>(*length));
      parser.body_limit(limit);
      error_code put_ec;
      buffer.consume(parser.put(buffer.data(), put_ec));
      if (put_ec || !parser.is_done()) {
        req.body_unreadable = put_ec ? put_ec.message() : std::string("incomplete body");
      } else {
        req.body = std::move(parser.get().body());
      }
    } else if (!parser.is_done()) {
      // The body time limit covers the wait for room in the budget too. A body larger than the
      // allowance takes its room before anything of it is read (and before "100 Continue").
      deadline.arm(limits.body_timeout);
      const auto body_deadline = std::chrono::steady_clock::now() + limits.body_timeout;
      bool in_time = true;
      if (length && *length > kBodyAllowance) in_time = co_await body.take(static_cast<std::size_t>(*length), body_deadline);
      auto expect = req.headers.get("expect");
      if (in_time && expect && iequals(*expect, "100-continue") && req.version >= 11) {
        if (!co_await write_all(socket, "HTTP/1.1 100 Continue\r\n\r\n", ec)) break;
      }
      if (length) large.hold_if(static_cast<std::size_t>(*length));
      parser.body_limit(limit);
      while (in_time && !deadline.expired() && !parser.is_done()) {
        co_await bhttp::async_read_some(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // A chunked body that outgrows the allowance may grow up to its route's limit.
        if (!length && !body.held() && parser.get().body().size() > kBodyAllowance)
          in_time = co_await body.take(limit, body_deadline);
      }
      deadline.disarm();
      if (!in_time || deadline.expired()) {
        timed_out("request body");
        break;
      }
      if (ec == bhttp::error::body_limit) {
        req.body_too_large = true;
      } else if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
        // The peer is still there but its body cannot be read: it gets an answer, then the close.
        req.body_unreadable = ec.message();
      } else if (ec) {
        DALU_EVENT_DEBUG(kTarget, "{}{}", error_prefix, ec.message());
        break;
      } else {
        req.body = std::move(parser.get().body());
      }
    } else {
      req.body = std::move(parser.get().body());
    }
    large.hold_if(req.body.size());

    // While the answer is made or streamed, a client that leaves cancels its call. Bytes already
    // read past this request are a pipelined one: that client is still there.
    ClientWatch<Socket> watch(socket, req.client_left);
    if (buffer.size() == 0) watch.start();
    Response res = co_await answer(app, req);
    // The body is done with: its room goes back now, not once a client that may never read its
    // answer has taken it.
    std::string().swap(req.body);
    body.give_back();
    if (res.close || req.body_too_large || req.body_unreadable) keep_alive = false;

    if (res.stream) {
      bool again = co_await write_stream(socket, res, head_only, keep_alive, req.version, req.client_left, ec);
      watch.stop();
      if (ec) DALU_EVENT_DEBUG(kTarget, "{}{}", error_prefix, ec.message());
      if (!again) break;
      deadline.arm(limits.head_timeout);
      continue;
    }
    watch.stop();
    if (req.client_left.is_cancelled()) break;
    {
      // Head and body go out in one write, without copying the body.
      large.hold_if(res.body.size());
      std::string out = serialize_head(res, keep_alive, ka10);
      const bool with_body = !head_only && !status_has_no_body(res.status) && !res.body.empty();
      std::array<asio::const_buffer, 2> wire{asio::buffer(out), asio::buffer(res.body.data(), with_body ? res.body.size() : 0)};
      co_await asio::async_write(socket, wire, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        DALU_EVENT_DEBUG(kTarget, "{}{}", error_prefix, ec.message());
        break;
      }
    }
    if (!keep_alive) {
      if (large.held()) buffer.shrink_to_fit();
      if (req.body_too_large) {
        // The body was never read: stop sending, then let the client see the answer before the
        // close (discard what it still sends, up to a bound in size and time) so no reset
        // overtakes it.
        error_code ignored;
        socket.shutdown(asio::socket_base::shutdown_send, ignored);
        deadline.arm(limits.body_timeout);
        std::size_t drained = 0;
        char sink[16384];
        while (drained < 4 * 1024 * 1024) {
          std::size_t got = co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ignored));
          if (ignored) break;
          drained += got;
        }
      }
      break;
    }
    // The read buffer keeps no room a large request made (freed before the memory is trimmed).
    if (buffer.size() == 0 && (large.held() || buffer.capacity() > 64 * 1024)) buffer.shrink_to_fit();
    // The next head (and the keep-alive idle time) counts from this answer.
    deadline.arm(limits.head_timeout);
  }
  close_socket(socket);
}

// Running out of descriptors or memory: retrying at once would only spin.
bool is_resource_shortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

template <class Acceptor, class Socket, class Protocol>
asio::awaitable<void> accept_impl(std::shared_ptr<Acceptor> acceptor, std::shared_ptr<const Router> app,
                                  AcceptErrorFn on_error, CancellationToken stop, Listener which, Protocol protocol,
                                  std::shared_ptr<ConnectionGate> gate) {
  if (!gate) gate = ConnectionGate::process_default();
  auto executor = co_await asio::this_coro::executor;
  error_code ec;
  acceptor->native_non_blocking(true, ec);
  // The loop's pauses (no place free, no descriptor left) end early when a connection closes or
  // the loop is stopped; wakes are posted to this loop's strand.
  // At most one wake is registered with the gate at a time.
  auto pause = std::make_shared<asio::steady_timer>(executor);
  auto registered = std::make_shared<std::atomic<bool>>(false);
  auto wake = [weak = std::weak_ptr<asio::steady_timer>(pause), registered, executor] {
    registered->store(false);
    asio::post(executor, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  };
  auto wake_to_register = [&]() -> std::function<void()> {
    if (registered->exchange(true)) return nullptr;
    return wake;
  };
  // Stopping cancels the pending wait; the post keeps the cancel on this loop's strand.
  auto id = stop.on_cancel([weak = std::weak_ptr<Acceptor>(acceptor), executor, wake] {
    asio::post(executor, [weak] {
      if (auto a = weak.lock()) {
        error_code ignored;
        a->cancel(ignored);
      }
    });
    wake();
  });
  int last_error = 0;  // the error of the current run of failures, reported once
  auto report = [&](int e) {
    if (e == last_error) return;
    last_error = e;
    if (on_error) on_error(errno_code(e));
  };
  // A place in the gate is taken only once a client waits on this listener, so a listener with
  // no client never holds one that the other listener's clients need.
  while (!stop.is_cancelled()) {
    co_await acceptor->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (stop.is_cancelled() || !acceptor->is_open()) break;
    if (ec == asio::error::operation_aborted) continue;
    if (ec) {
      report(ec.value());
      continue;
    }
    // A client waits. While every place is taken it stays in the backlog, and this loop sleeps
    // until a connection ends (through either listener) rather than watch the readable acceptor.
    bool have_place = false;
    while (!stop.is_cancelled()) {
      auto w = wake_to_register();
      const bool fresh = static_cast<bool>(w);
      if (gate->acquire_or_notify(std::move(w))) {
        if (fresh) registered->store(false);  // not kept by the gate
        have_place = true;
        break;
      }
      pause->expires_at(asio::steady_timer::time_point::max());
      co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!have_place) break;
    while (have_place || gate->acquire_or_notify(nullptr)) {
      have_place = true;
      int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if (e == EINTR || e == ECONNABORTED) continue;
        report(e);
        if (is_resource_shortage(e)) {
          // Pause, serving the open connections meanwhile, until one of them ends (freeing a
          // descriptor) or the backoff passes.
          gate->count_failed_accept();
          if (auto w = wake_to_register()) gate->notify_on_release(std::move(w));
          pause->expires_after(gate->limits().accept_backoff);
          co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        break;
      }
      last_error = 0;
      have_place = false;
      ConnectionSlot slot(gate);
      auto strand = asio::make_strand(acceptor->get_executor());
      Socket socket(strand);
      error_code assign_ec;
      socket.assign(protocol, fd, assign_ec);
      if (assign_ec) {
        ::close(fd);
        continue;
      }
      if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
        // Answers are written whole; waiting to coalesce small writes only adds latency.
        error_code nodelay_ec;
        socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
      }
      asio::co_spawn(strand, serve(std::move(socket), app, which, gate->limits(), std::move(slot)), asio::detached);
    }
    // The backlog is empty (or accepting failed): a place taken for no client goes back.
    if (have_place) gate->release();
  }
  stop.remove(id);
}

}  // namespace

error_code bind_unix(UnixAcceptor& acceptor, const std::string& path, std::optional<unsigned> file_mode) {
  error_code ec;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_code(errno);
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  // Linux creates the socket file with the mode of the unbound socket's inode (less the
  // file-creation mask), so a mode set here is the file's from its first moment; unlike the
  // process-wide mask, it concerns no other thread's files.
  if (file_mode && ::fchmod(fd, static_cast<mode_t>(*file_mode)) != 0) return errno_code(errno);
  // Bound by hand: a path longer than a socket address holds is the system's ENAMETOOLONG here,
  // not an exception.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return errno_code(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1)) != 0)
    return errno_code(errno);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

error_code bind_tcp(TcpAcceptor& acceptor, std::uint16_t port) {
  error_code ec;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_code(errno);
  acceptor.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return ec;
  acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return ec;
  acceptor.listen(128, ec);
  return ec;
}

asio::awaitable<void> accept_loop(std::shared_ptr<UnixAcceptor> acceptor, std::shared_ptr<const Router> app,
                                  AcceptErrorFn on_error, CancellationToken stop, std::shared_ptr<ConnectionGate> gate) {
  return accept_impl<UnixAcceptor, asio::local::stream_protocol::socket>(
      std::move(acceptor), std::move(app), std::move(on_error), std::move(stop), Listener::unix_socket,
      asio::local::stream_protocol(), std::move(gate));
}

asio::awaitable<void> accept_loop(std::shared_ptr<TcpAcceptor> acceptor, std::shared_ptr<const Router> app,
                                  AcceptErrorFn on_error, CancellationToken stop, std::shared_ptr<ConnectionGate> gate) {
  return accept_impl<TcpAcceptor, asio::ip::tcp::socket>(std::move(acceptor), std::move(app), std::move(on_error),
                                                         std::move(stop), Listener::tcp, asio::ip::tcp::v4(),
                                                         std::move(gate));
}

std::size_t connection_cap(std::uint64_t open_file_limit) {
  // An unlimited or huge limit still gets a finite cap.
  const std::uint64_t limit = std::min<std::uint64_t>(open_file_limit, 1u << 20);
  const std::uint64_t quarter = limit / 4;
  const std::uint64_t rest = limit > kReservedDescriptors ? limit - kReservedDescriptors : 0;
  return static_cast<std::size_t>(std::max<std::uint64_t>({rest, quarter, 1}));
}

ConnectionGate::ConnectionGate(ServerLimits limits) : limits_(limits) {
  // Large buffers get pages of their own, given back when freed. Setting the threshold also stops
  // glibc from raising it after each large free, which would move them into its heaps for good.
  static std::once_flag allocator_once;
  std::call_once(allocator_once, [] { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBuffer)); });
  if (limits_.max_connections == 0) {
    rlimit rl{};
    std::uint64_t files = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? static_cast<std::uint64_t>(rl.rlim_cur) : 1024;
    limits_.max_connections = connection_cap(files);
  }
}

std::shared_ptr<ConnectionGate> ConnectionGate::process_default() {
  static const std::shared_ptr<ConnectionGate> gate = std::make_shared<ConnectionGate>();
  return gate;
}

std::size_t ConnectionGate::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::uint64_t ConnectionGate::failed_accepts() const {
  std::lock_guard lock(mutex_);
  return failed_accepts_;
}

bool ConnectionGate::acquire_or_notify(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (open_ < limits_.max_connections) {
    ++open_;
    return true;
  }
  if (wake) waiters_.push_back(std::move(wake));
  return false;
}

void ConnectionGate::notify_on_release(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  waiters_.push_back(std::move(wake));
}

void ConnectionGate::release() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    if (open_ > 0) --open_;
    wake.swap(waiters_);
  }
  for (auto& w : wake) w();
}

void ConnectionGate::count_failed_accept() {
  std::lock_guard lock(mutex_);
  ++failed_accepts_;
}

std::shared_ptr<BodyBudget> BodyBudget::process_default() {
  static const std::shared_ptr<BodyBudget> budget = std::make_shared<BodyBudget>(kBodyBudget);
  return budget;
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t BodyBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::vector<std::function<void()>> BodyBudget::grant_locked() {
  std::vector<std::function<void()>> wakes;
  while (!waiters_.empty() && fits(waiters_.front()->bytes)) {
    auto& w = waiters_.front();
    held_ += w->bytes;
    w->granted = true;
    wakes.push_back(std::move(w->wake));
    waiters_.pop_front();
  }
  return wakes;
}

asio::awaitable<bool> BodyBudget::take(std::size_t bytes, std::chrono::steady_clock::time_point until) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, until);
  auto waiter = std::make_shared<Waiter>();
  waiter->bytes = bytes;
  // The wake is posted to the waiting coroutine's executor, where the timer lives.
  waiter->wake = [weak = std::weak_ptr<asio::steady_timer>(timer), executor] {
    asio::post(executor, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  };
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && fits(bytes)) {
      held_ += bytes;
      co_return true;
    }
    waiters_.push_back(waiter);
  }
  error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    if (waiter->granted) co_return true;
    // Out of time: leave the queue. A large waiter at its front may have held back smaller ones.
    std::erase(waiters_, waiter);
    wakes = grant_locked();
  }
  for (auto& w : wakes) w();
  co_return false;
}

void BodyBudget::give_back(std::size_t bytes) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    held_ -= std::min(bytes, held_);
    wakes = grant_locked();
  }
  for (auto& w : wakes) w();
}

}  // namespace dalu::http
