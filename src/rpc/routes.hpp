#pragma once
// The HTTP routes of the JSON-RPC interface: POST "/rpc", GET "/openrpc.json" and GET "/mcp/openrpc".
#include "http/router.hpp"
#include "front/app_state.hpp"

namespace dalu::rpc {

void add_rpc_routes(http::Router& router, const front::AppState& state);

}  // namespace dalu::rpc
