/*
 * Wires the MCP transport into the HTTP router. Every call of the factory builds a fresh server
 * over the shared pool and activity log.
 */
#include "mcp/mount.hpp"

#include <memory>
#include <utility>

#include "mcp/server.hpp"

namespace dalu::mcp {

HandlerFactory dalu_handler_factory(const front::AppState& state, bool default_headless) {
  (void)DaluBrowserServer::tool_router();  // a tool registered twice throws here
  // `state` and `default_headless` are captured by value, so the factory does not depend on the
  // mount context staying alive.
  return [state, default_headless]() -> std::unique_ptr<ServerHandler> {
    return std::make_unique<DaluBrowserServer>(
        DaluBrowserServer::with_activity_log(state.pool, default_headless, state.activity_log));
  };
}

void mount_mcp(http::Router& router, const front::MountContext& context) {
  TransportConfig config;
  config.keep_alive = std::chrono::seconds(15);
  config.cancellation = context.mcp_token;
  mount_transport(router, std::make_shared<const StreamableHttpTransport>(
                              dalu_handler_factory(context.state, context.default_headless), std::move(config)));
}

}  // namespace dalu::mcp
