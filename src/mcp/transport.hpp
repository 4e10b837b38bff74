#pragma once
// The MCP streamable-HTTP transport, without sessions: every POST carries one JSON-RPC message;
// a request is answered by a server-sent-event stream holding its response (with a keep-alive
// comment while the tool runs), served by a fresh handler from the factory; notifications and
// client responses are accepted with 202 and no body. GET and DELETE are 405 (no standalone
// stream, no session to end). Errors of the transport itself carry a JSON-RPC error object.
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/cancel.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "mcp/protocol.hpp"

namespace dalu::mcp {

using HandlerFactory = std::function<std::unique_ptr<ServerHandler>()>;

struct TransportConfig {
  std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
  http::CancellationToken cancellation;  // cancelling it ends the open response streams
};

class StreamableHttpTransport {
 public:
  StreamableHttpTransport(HandlerFactory factory, TransportConfig config);

  boost::asio::awaitable<http::Response> handle(http::Request& request) const;

 private:
  HandlerFactory factory_;
  TransportConfig config_;
};

// Serves the transport at "/mcp", "/mcp/" and every path below it (any method).
void mount_transport(http::Router& router, std::shared_ptr<const StreamableHttpTransport> transport);

}  // namespace dalu::mcp
