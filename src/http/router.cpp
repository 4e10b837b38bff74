/*
 * Implements the router: exact routes matched segment by segment, prefix mounts, and a middleware
 * chain. Registration fills State's routes and mounts vectors, and layer wraps the chain so the
 * last layer added runs first. The engine can call resolve after the head to pick a route and its
 * body limit, then dispatch, which runs the chain down to innermost. innermost resolves on its own
 * if that has not happened, then answers 404 or 405, gives the route's unreadable or too-large
 * answer, or calls the handler.
 */
#include "http/router.hpp"

#include <algorithm>
#include <utility>

namespace dalu::http {

namespace {

std::vector<std::string> split_pattern(std::string_view path) {
  std::vector<std::string> out;
  // "/api/activity/{id}" gives ["api","activity","{id}"] and "/" gives [""]. A trailing slash
  // yields an empty last segment, so "/a/" and "/a" are different routes.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Matches `path` against the pattern's segments; fills `params` when given.
bool match_segments(const detail::RouteEntry& route, std::string_view path,
                    std::map<std::string, std::string, std::less<>>* params) {
  // A path that does not start with '/' never matches.
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  std::size_t i = 0;
  for (;;) {
    if (i == route.segments.size()) return false;
    auto slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    const std::string& want = route.segments[i];
    if (is_param(want)) {
      // A parameter needs a non-empty segment: "/api/activity/" does not match
      // "/api/activity/{browser_id}".
      if (seg.empty()) return false;
      // When a pattern names the same parameter twice, emplace keeps the first value.
      if (params) params->emplace(want.substr(1, want.size() - 2), std::string(seg));
    } else if (seg != want) {
      return false;
    }
    ++i;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  // Also fails when the path runs out before the pattern: "/api" against ["api","activity"] stops
  // with i at 1.
  return i == route.segments.size();
}

bool method_allowed(const detail::RouteEntry& route, std::string_view method) {
  // A route registered with no methods, as by any, accepts every method.
  if (route.methods.empty()) return true;
  for (const auto& m : route.methods) {
    if (m == method) return true;
    if (m == "GET" && method == "HEAD") return true;
  }
  return false;
}

bool mount_matches(const detail::RouteEntry& mount, std::string_view path) {
  const std::string& prefix = mount.pattern;
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  // "/mcp" matches "/mcp" and "/mcp/x" but not "/mcpx". An empty prefix, from mounting "/",
  // matches every path that begins with '/'.
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

struct Router::State {
  std::vector<detail::RouteEntry> routes;
  std::vector<detail::RouteEntry> mounts;
  Next chain;

  boost::asio::awaitable<Response> innermost(Request& req) const {
    if (!req.resolved) resolve_into(req);
    const detail::RouteEntry* route = req.route;
    if (!route) {
      std::string allow = allowed_methods(req.path);
      // 404 when no route's pattern fits the path; otherwise 405, listing the methods of the
      // routes that do fit.
      if (allow.empty()) co_return empty_response(404);
      Response res = empty_response(405);
      res.headers.add("allow", std::move(allow));
      co_return res;
    }
    // An unreadable body is checked before an oversized one. Both use the route's own answer when
    // it provides one, and both mark the response to close the connection.
    if (req.body_unreadable) {
      Response res = route->options.unreadable ? route->options.unreadable(req) : text_response(400, "Bad Request");
      res.close = true;
      co_return res;
    }
    if (req.body_too_large) {
      Response res = route->options.too_large ? route->options.too_large(req)
                                              : text_response(413, "Payload Too Large");
      res.close = true;
      co_return res;
    }
    co_return co_await route->handler(req);
  }

  void resolve_into(Request& req) const {
    req.resolved = true;
    req.route = nullptr;
    req.params.clear();
    // Every field is reset, so resolving the same request again starts clean.
    req.mount_path = req.path;
    bool path_known = false;
    for (const auto& r : routes) {
      // Routes are tried in registration order. Parameters are filled only after a route fits and
      // its method is allowed, so a fitting pattern with the wrong method leaves req.params empty.
      if (!match_segments(r, req.path, nullptr)) continue;
      path_known = true;
      if (method_allowed(r, req.method)) {
        match_segments(r, req.path, &req.params);
        req.route = &r;
        return;
      }
    }
    if (path_known) return;  // 405: an exact route owns the path before any mount
    const detail::RouteEntry* best = nullptr;
    for (const auto& m : mounts)
      if (mount_matches(m, req.path) && (!best || m.pattern.size() > best->pattern.size())) best = &m;
    if (best) {
      req.route = best;
      std::string rest = req.path.substr(best->pattern.size());
      // With a mount of "/" (empty prefix), rest is the whole path, so mount_path equals path.
      req.mount_path = rest.empty() ? "/" : std::move(rest);
    }
  }

  std::string allowed_methods(std::string_view path) const {
    std::vector<std::string> names;
    auto add = [&](const std::string& m) {
      if (std::find(names.begin(), names.end(), m) == names.end()) names.push_back(m);
    };
    for (const auto& r : routes) {
      if (!match_segments(r, path, nullptr)) continue;
      // Routes that accept any method add nothing here; such a route would already have been
      // chosen, so their paths never reach 405.
      for (const auto& m : r.methods) {
        add(m);
        if (m == "GET") add("HEAD");
      }
    }
    // Joined with bare commas in order of first appearance: a GET route and a POST route on one
    // path give "GET,HEAD,POST".
    std::string out;
    for (const auto& n : names) {
      if (!out.empty()) out += ',';
      out += n;
    }
    return out;
  }
};

Router::Router() : state_(std::make_unique<State>()) {
  State* s = state_.get();
  // The chain captures the raw State pointer. Moving a Router moves the unique_ptr, not the State,
  // so the pointer stays valid.
  s->chain = [s](Request& req) { return s->innermost(req); };
}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::vector<std::string> methods, std::string path, Handler handler, RouteOptions options) {
  detail::RouteEntry e;
  e.methods = std::move(methods);
  e.segments = split_pattern(path);
  e.pattern = std::move(path);
  e.handler = std::move(handler);
  e.options = std::move(options);
  // req.route points into this vector, so routes are added before any request is resolved, because
  // a later push_back may reallocate it.
  state_->routes.push_back(std::move(e));
  return *this;
}

Router& Router::get(std::string path, Handler handler, RouteOptions options) {
  return route({"GET"}, std::move(path), std::move(handler), std::move(options));
}
Router& Router::post(std::string path, Handler handler, RouteOptions options) {
  return route({"POST"}, std::move(path), std::move(handler), std::move(options));
}
Router& Router::del(std::string path, Handler handler, RouteOptions options) {
  return route({"DELETE"}, std::move(path), std::move(handler), std::move(options));
}
Router& Router::any(std::string path, Handler handler, RouteOptions options) {
  return route({}, std::move(path), std::move(handler), std::move(options));
}

Router& Router::mount(std::string prefix, Handler handler, RouteOptions options) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  detail::RouteEntry e;
  e.is_mount = true;
  e.pattern = std::move(prefix);
  e.handler = std::move(handler);
  e.options = std::move(options);
  state_->mounts.push_back(std::move(e));
  return *this;
}

Router& Router::layer(Middleware middleware) {
  // Each layer wraps the chain built so far, so the last one added sees the request first.
  state_->chain = [mw = std::move(middleware), inner = std::move(state_->chain)](Request& req) {
    return mw(req, inner);
  };
  return *this;
}

void Router::resolve(Request& request) const { state_->resolve_into(request); }

std::size_t Router::body_limit(const Request& request) const {
  // Without a route, as for a 404 or 405, the default limit applies.
  return request.route ? request.route->options.body_limit : kDefaultBodyLimit;
}

boost::asio::awaitable<Response> Router::dispatch(Request& request) const { return state_->chain(request); }

}  // namespace dalu::http
