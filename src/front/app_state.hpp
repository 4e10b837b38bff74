#pragma once
// The state handed to every route: the one pool and the one activity log of the process.
// Header-only and below the subsystems that mount routes (mcp, rpc, service), so each of them
// uses it without depending on another.
#include <memory>

#include <nlohmann/json.hpp>

#include "browser/activity.hpp"
#include "browser/pool.hpp"
#include "http/cancel.hpp"

namespace dalu::front {

struct AppState {
  std::shared_ptr<browser::BrowserPool> pool;
  std::shared_ptr<browser::ActivityLog> activity_log;
};

// {"service":"dalu_browser","status":"ok","version":"0.1.0"}: the answer of "/health" and of
// the JSON-RPC method rpc.health.
inline nlohmann::json health_object() {
  return nlohmann::json{{"service", "dalu_browser"}, {"status", "ok"}, {"version", DALU_VERSION}};
}

// What a mount gets besides AppState.
struct MountContext {
  AppState state;
  bool default_headless = true;       // MCP handlers: browsers without a headless argument
  http::CancellationToken mcp_token;  // child of the root token; cancelled at shutdown
};

}  // namespace dalu::front
