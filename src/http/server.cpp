#include "http/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <charconv>
#include <limits>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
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

#include "events/events.hpp"
#include "http/sse.hpp"

namespace dalu::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr const char* kTarget = "dalu_browser::server";

error_code errno_code(int e) { return error_code(e, boost::system::system_category()); }

// Close-on-exec for descriptors Asio opened itself.
void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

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

// The complete wire form of a plain answer.
std::string serialize(const Response& res, bool head_only, bool keep_alive, bool client_asked_keep_alive_10) {
  std::string out;
  out.reserve(128 + res.headers.size() * 48 + (head_only ? 0 : res.body.size()));
  append_status_line(out, res.status);
  append_headers(out, res.headers);
  if (!status_has_no_body(res.status)) out.append("content-length: ").append(std::to_string(res.body.size())).append("\r\n");
  if (!keep_alive)
    out.append("connection: close\r\n");
  else if (client_asked_keep_alive_10)
    out.append("connection: keep-alive\r\n");
  out.append("\r\n");
  if (!head_only && !status_has_no_body(res.status)) out.append(res.body);
  return out;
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
                                   error_code& ec) {
  // From here the connection holds the one reference of its own; when it is the last one and
  // nothing is queued, the producer has gone without finishing.
  auto stream = std::move(res.stream);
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
  if (chunked) out.append("0\r\n\r\n");
  if (!co_await write_all(socket, out, ec)) co_return false;
  co_return chunked && keep_alive;
}

template <class Socket>
asio::awaitable<void> serve(Socket socket, std::shared_ptr<const Router> app, Listener which) {
  [[maybe_unused]] const char* error_prefix = which == Listener::unix_socket ? "Connection error: " : "TCP connection error: ";
  beast::flat_buffer buffer;
  error_code ec;
  auto executor = co_await asio::this_coro::executor;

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
    if (ec) {
      if (ec != asio::error::eof) DALU_EVENT_DEBUG(kTarget, "{}{}", error_prefix, ec.message());
      close_socket(socket);
      co_return;
    }
    buffer.commit(got);
  }

  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await bhttp::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) break;
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
        // A request we cannot read: answer it once and close.
        unsigned status = ec == bhttp::error::header_limit ? 431 : 400;
        std::string out = serialize(empty_response(status), false, false, false);
        error_code ignored;
        co_await write_all(socket, out, ignored);
      }
      DALU_EVENT_DEBUG(kTarget, "{}{}", error_prefix, ec.message());
      break;
    }

    auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.version = head.version();
    for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.listener = which;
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
      parser.body_limit(limit);
      error_code put_ec;
      buffer.consume(parser.put(buffer.data(), put_ec));
      if (put_ec || !parser.is_done()) {
        req.body_unreadable = put_ec ? put_ec.message() : std::string("incomplete body");
      } else {
        req.body = std::move(parser.get().body());
      }
    } else if (!parser.is_done()) {
      auto expect = req.headers.get("expect");
      if (expect && iequals(*expect, "100-continue") && req.version >= 11) {
        if (!co_await write_all(socket, "HTTP/1.1 100 Continue\r\n\r\n", ec)) break;
      }
      parser.body_limit(limit);
      co_await bhttp::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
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

    Response res = co_await app->dispatch(req);
    if (res.close || req.body_too_large || req.body_unreadable) keep_alive = false;

    if (res.stream) {
      bool again = co_await write_stream(socket, res, head_only, keep_alive, req.version, ec);
      if (ec) DALU_EVENT_DEBUG(kTarget, "{}{}", error_prefix, ec.message());
      if (!again) break;
      continue;
    }
    std::string out = serialize(res, head_only, keep_alive, ka10);
    if (!co_await write_all(socket, out, ec)) {
      DALU_EVENT_DEBUG(kTarget, "{}{}", error_prefix, ec.message());
      break;
    }
    if (!keep_alive) {
      if (req.body_too_large) {
        // The body was never read: stop sending, then let the client see the answer before the
        // close (discard what it still sends, up to a bound) so no reset overtakes it.
        error_code ignored;
        socket.shutdown(asio::socket_base::shutdown_send, ignored);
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
  }
  close_socket(socket);
}

template <class Acceptor, class Socket, class Protocol>
asio::awaitable<void> accept_impl(std::shared_ptr<Acceptor> acceptor, std::shared_ptr<const Router> app,
                                  AcceptErrorFn on_error, CancellationToken stop, Listener which, Protocol protocol) {
  auto executor = co_await asio::this_coro::executor;
  error_code ec;
  acceptor->native_non_blocking(true, ec);
  // Stopping cancels the pending wait; the post keeps the cancel on this loop's strand.
  auto id = stop.on_cancel([weak = std::weak_ptr<Acceptor>(acceptor), executor] {
    asio::post(executor, [weak] {
      if (auto a = weak.lock()) {
        error_code ignored;
        a->cancel(ignored);
      }
    });
  });
  while (!stop.is_cancelled()) {
    co_await acceptor->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (stop.is_cancelled() || !acceptor->is_open()) break;
    if (ec == asio::error::operation_aborted) continue;
    if (ec) {
      if (on_error) on_error(ec);
      continue;
    }
    for (;;) {
      int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if (e == EINTR || e == ECONNABORTED) continue;
        if (on_error) on_error(errno_code(e));
        break;
      }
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
      asio::co_spawn(strand, serve(std::move(socket), app, which), asio::detached);
    }
  }
  stop.remove(id);
}

}  // namespace

error_code bind_unix(UnixAcceptor& acceptor, const std::string& path) {
  error_code ec;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_code(errno);
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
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
                                  AcceptErrorFn on_error, CancellationToken stop) {
  return accept_impl<UnixAcceptor, asio::local::stream_protocol::socket>(
      std::move(acceptor), std::move(app), std::move(on_error), std::move(stop), Listener::unix_socket,
      asio::local::stream_protocol());
}

asio::awaitable<void> accept_loop(std::shared_ptr<TcpAcceptor> acceptor, std::shared_ptr<const Router> app,
                                  AcceptErrorFn on_error, CancellationToken stop) {
  return accept_impl<TcpAcceptor, asio::ip::tcp::socket>(std::move(acceptor), std::move(app), std::move(on_error),
                                                         std::move(stop), Listener::tcp, asio::ip::tcp::v4());
}

asio::awaitable<void> serve_connection(asio::local::stream_protocol::socket socket, std::shared_ptr<const Router> app) {
  set_cloexec(socket.native_handle());
  return serve(std::move(socket), std::move(app), Listener::unix_socket);
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const Router> app) {
  set_cloexec(socket.native_handle());
  return serve(std::move(socket), std::move(app), Listener::tcp);
}

}  // namespace dalu::http
