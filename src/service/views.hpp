#pragma once
// Read-only views of what the service is doing: GET "/api/sessions", "/api/activity" and
// "/api/activity/{browser_id}". The session collection itself is rpc::collect_sessions, which the
// JSON-RPC method browser_list_sessions shares.
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "service/app_state.hpp"

namespace dalu::service {

void add_view_routes(http::Router& router, const AppState& state);

// A path segment with its %XX escapes decoded; malformed escapes stay as they are. Absent when
// the decoded bytes are not UTF-8 text.
std::optional<std::string> path_segment_text(std::string_view segment);

}  // namespace dalu::service
