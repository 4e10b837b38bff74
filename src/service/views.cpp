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

Awaitable api_get_sessions(front::AppState state) {
  co_return http::json_text_response(200, rpc::sessions_view(*state.pool).to_direct_json());
}

Awaitable api_get_activity(front::AppState state) {
  co_return http::json_text_response(200, browser::activity_to_direct_json(state.activity_log->entries()));
}

Awaitable api_get_activity_for_session(front::AppState state, const Request& request) {
  auto browser_id = path_param_text(request, "browser_id");
  if (!browser_id) co_return std::move(browser_id).error();
  auto entries = browser::entries_for_browser(state.activity_log->entries(), *browser_id);
  co_return http::json_text_response(200, browser::activity_to_direct_json(entries));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && text[i] == '+' ? ' ' : text[i]);
  }
  return out;
}

std::optional<std::string> path_segment_text(std::string_view segment) {
  std::string out = percent_decode(segment, false);
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

Expected<std::string, http::Response> path_param_text(const Request& request, std::string_view name) {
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
