/*
 * Mounts read-only JSON views of the pool and the activity log. Each route copies the AppState
 * into its handler. The handler reads the current sessions or entries at request time and answers
 * 200. path_param_text turns an invalid path parameter into the 400 answer that callers return as
 * is.
 */
#include "service/views.hpp"

#include <utility>

#include "browser/activity.hpp"
#include "browser/pool.hpp"
#include "http/json.hpp"
#include "rpc/sessions.hpp"

namespace dalu::service {

namespace {

using http::Request;
using http::Response;
using Awaitable = boost::asio::awaitable<Response>;

Awaitable api_get_sessions(front::AppState state) {
  co_return http::json_text_response(200, rpc::sessions_view(*state.pool).to_direct_json());
}

Awaitable api_get_activity(front::AppState state) {
  co_return http::json_text_response(200, browser::activity_to_direct_json(state.activity_log->entries()));
}

Awaitable api_get_activity_for_session(front::AppState state, const Request& request) {
  auto browser_id = path_param_text(request, "browser_id");
  // The error already holds the finished 400 response, so it is returned unchanged.
  if (!browser_id) co_return std::move(browser_id).error();
  auto entries = browser::entries_for_browser(state.activity_log->entries(), *browser_id);
  co_return http::json_text_response(200, browser::activity_to_direct_json(entries));
}

}  // namespace

Expected<std::string, http::Response> path_param_text(const Request& request, std::string_view name) {
  // A missing parameter becomes the empty string, which passes the UTF-8 check, so the caller gets
  // "" rather than a 400.
  auto text = path_segment_text(request.param(name).value_or(""));
  if (!text) {
    return http::text_response(400, "Invalid URL: the path parameter `" + std::string(name) + "` is not UTF-8 text");
  }
  return std::move(*text);
}

void add_view_routes(http::Router& router, const front::AppState& state) {
  router.get("/api/sessions", [state](Request&) { return api_get_sessions(state); });
  router.get("/api/activity", [state](Request&) { return api_get_activity(state); });
  router.get("/api/activity/{browser_id}",
             [state](Request& request) { return api_get_activity_for_session(state, request); });
}

}  // namespace dalu::service
