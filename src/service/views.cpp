#include "service/views.hpp"

#include <utility>

#include "browser/activity.hpp"
#include "browser/pool.hpp"
#include "http/json.hpp"
#include "rpc/sessions.hpp"
#include "service/utf8.hpp"

namespace dalu::service {

namespace {

using http::Request;
using http::Response;
using Awaitable = boost::asio::awaitable<Response>;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Awaitable api_get_sessions(AppState state) {
  co_return http::json_text_response(200, rpc::sessions_view(*state.pool).to_direct_json());
}

Awaitable api_get_activity(AppState state) {
  co_return http::json_text_response(200, browser::activity_to_direct_json(state.activity_log->entries()));
}

Awaitable api_get_activity_for_session(AppState state, const Request& request) {
  auto browser_id = path_segment_text(request.param("browser_id").value_or(""));
  if (!browser_id) {
    co_return http::text_response(400, "Invalid URL: the path parameter `browser_id` is not UTF-8 text");
  }
  auto entries = browser::entries_for_browser(state.activity_log->entries(), *browser_id);
  co_return http::json_text_response(200, browser::activity_to_direct_json(entries));
}

}  // namespace

std::optional<std::string> path_segment_text(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size()) {
      int hi = hex_value(segment[i + 1]);
      int lo = hex_value(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(segment[i]);
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

void add_view_routes(http::Router& router, const AppState& state) {
  router.get("/api/sessions", [state](Request&) { return api_get_sessions(state); });
  router.get("/api/activity", [state](Request&) { return api_get_activity(state); });
  router.get("/api/activity/{browser_id}",
             [state](Request& request) { return api_get_activity_for_session(state, request); });
}

}  // namespace dalu::service
