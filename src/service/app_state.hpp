#pragma once
// The state handed to every route: the one pool and the one activity log of the process.
// Header-only so the subsystems that mount routes (mcp, rpc) can use it without linking the service.
#include <memory>

#include "browser/activity.hpp"
#include "browser/pool.hpp"
#include "http/cancel.hpp"

namespace dalu::service {

struct AppState {
  std::shared_ptr<browser::BrowserPool> pool;
  std::shared_ptr<browser::ActivityLog> activity_log;
};

// What a mount gets besides AppState.
struct MountContext {
  AppState state;
  bool default_headless = true;       // MCP handlers: browsers without a headless argument
  http::CancellationToken mcp_token;  // child of the root token; cancelled at shutdown
};

}  // namespace dalu::service
