#pragma once
// Read-only views of what the service is doing: GET "/api/sessions", "/api/activity" and
// "/api/activity/{browser_id}". The session collection itself is rpc::collect_sessions, which the
// JSON-RPC method browser_list_sessions shares.
#include <optional>
#include <string>
#include <string_view>

#include "cdp/expected.hpp"
#include "http/router.hpp"
#include "front/app_state.hpp"
#include "service/query.hpp"

namespace dalu::service {

void add_view_routes(http::Router& router, const front::AppState& state);

// The named path parameter as text, or the 400 answer for one that is not UTF-8 text.
Expected<std::string, http::Response> path_param_text(const http::Request& request, std::string_view name);

}  // namespace dalu::service
