/*
 * Implements the shared middleware and the loopback tests behind local_origin_guard. Each
 * middleware is a coroutine lambda that either answers at once or awaits next and edits the answer
 * it gets back.
 */
#include "http/layers.hpp"

#include <string>

namespace dalu::http {

namespace {
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}
}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string_view name, rest;
  // A bracketed IPv6 host keeps its brackets in name, so only "[::1]" compares equal below.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    rest = host.substr(close + 1);
  } else {
    auto colon = host.find(':');
    name = host.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : host.substr(colon);
  }
  if (!rest.empty() && (rest.front() != ':' || rest.size() > 6 || !all_digits(rest.substr(1)))) return false;
  return iequals(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

bool is_loopback_origin(std::string_view origin) {
  std::string_view authority;
  if (starts_with_ci(origin, "http://"))
    authority = origin.substr(7);
  else if (starts_with_ci(origin, "https://"))
    authority = origin.substr(8);
  else
    return false;
  return !authority.empty() && is_loopback_host(authority);
}

Middleware cors_layer() {
  return [](Request& req, const Next& next) -> boost::asio::awaitable<Response> {
    // Every OPTIONS request is answered here without calling next, whatever its path, so handlers
    // inside this layer never see one.
    if (req.method == "OPTIONS") {
      Response res = empty_response(200);
      res.headers.add("access-control-allow-origin", "*");
      res.headers.add("access-control-allow-methods", "*");
      res.headers.add("access-control-allow-headers", "*");
      res.headers.add("vary", kVary);
      co_return res;
    }
    Response res = co_await next(req);
    // set replaces any of these fields a handler already wrote, so each appears once.
    res.headers.set("access-control-allow-origin", "*");
    res.headers.set("access-control-expose-headers", "*");
    res.headers.set("vary", kVary);
    co_return res;
  };
}

Middleware local_origin_guard() {
  return [](Request& req, const Next& next) -> boost::asio::awaitable<Response> {
    // Host is checked only on TCP, and a request with no Host field passes this check.
    if (req.listener == Listener::tcp) {
      if (auto host = req.headers.get("host"); host && !is_loopback_host(*host)) co_return empty_response(403);
    }
    // An absent Origin passes; a present one such as "null" is refused.
    if (auto origin = req.headers.get("origin"); origin && !is_loopback_origin(*origin))
      co_return empty_response(403);
    co_return co_await next(req);
  };
}

}  // namespace dalu::http
