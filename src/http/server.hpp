#pragma once
// Listeners and the connection loop. Sockets are opened with close-on-exec; accepted sockets are
// non-blocking and close-on-exec too. Network failures are error codes, never exceptions.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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

// Binds and listens on a unix socket path (backlog: the system maximum).
boost::system::error_code bind_unix(UnixAcceptor& acceptor, const std::string& path);
// Binds 127.0.0.1:port with address reuse, backlog 128. Port 0 lets the system choose.
boost::system::error_code bind_tcp(TcpAcceptor& acceptor, std::uint16_t port);

// Called for each failed accept (the loop goes on at once).
using AcceptErrorFn = std::function<void(const boost::system::error_code&)>;

// Accepts until `stop` is cancelled, starting one detached connection task (on a strand of its
// own) per socket; the acceptor itself stays open. Spawn it on a strand. Ends without throwing.
// The loop shares ownership of its acceptor, so stopping it never races the acceptor's end.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<UnixAcceptor> acceptor, std::shared_ptr<const Router> app,
                                         AcceptErrorFn on_error, CancellationToken stop);
boost::asio::awaitable<void> accept_loop(std::shared_ptr<TcpAcceptor> acceptor, std::shared_ptr<const Router> app,
                                         AcceptErrorFn on_error, CancellationToken stop);

// Serves one connection until it ends. HTTP/2 preface: closed without an answer. Run it on a strand.
boost::asio::awaitable<void> serve_connection(boost::asio::local::stream_protocol::socket socket,
                                              std::shared_ptr<const Router> app);
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> app);

}  // namespace dalu::http
