#pragma once
// The service's MCP endpoint: the transport at "/mcp" with a fresh DaluBrowserServer per request.
#include "http/router.hpp"
#include "mcp/transport.hpp"
#include "front/app_state.hpp"

namespace dalu::mcp {

// A new DaluBrowserServer over the shared pool and activity log for every request. Builds one
// registry at once, so a faulty registry fails at start-up.
HandlerFactory dalu_handler_factory(const front::AppState& state, bool default_headless);

// Mounts the transport at "/mcp": the service's factory, a keep-alive every 15 s, and the
// context's MCP cancellation token.
void mount_mcp(http::Router& router, const front::MountContext& context);

}  // namespace dalu::mcp
