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

namespace dalu::service {

void add_view_routes(http::Router& router, const front::AppState& state);

// %XX escapes decoded (malformed ones stay as they are); with `plus_as_space`, '+' is a space
// as in a form.
std::string percent_decode(std::string_view text, bool plus_as_space);

// A path segment with its %XX escapes decoded; malformed escapes stay as they are. Absent when
// the decoded bytes are not UTF-8 text.
std::optional<std::string> path_segment_text(std::string_view segment);

// The named path parameter as text, or the 400 answer for one that is not UTF-8 text.
Expected<std::string, http::Response> path_param_text(const http::Request& request, std::string_view name);

}  // namespace dalu::service
