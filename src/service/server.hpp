#pragma once
// The body of the service: ordered start-up, the main loop, ordered shutdown.
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

namespace dalu::service {

// Runs on the calling thread while `io` is run by worker threads. Returns nullopt after an orderly
// shutdown, or the one-line text of a failed start.
std::optional<std::string> run_server(boost::asio::io_context& io, bool visible);

// The start-up banner for a socket path, port and browser mode.
std::string banner(const std::string& socket_path, unsigned port, bool visible);

}  // namespace dalu::service
