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
#include "service/app_state.hpp"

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

// The factory of the service: a new DaluBrowserServer over the shared pool and activity log for
// every request. Builds one registry at once, so a faulty registry fails at start-up.
HandlerFactory dalu_handler_factory(const service::AppState& state, bool default_headless);

// Mounts the transport at "/mcp" (and below it) with the service's factory.
void mount_mcp(http::Router& router, const service::MountContext& context);

}  // namespace dalu::mcp
