#pragma once
// The route table both listeners serve.
//
// Usage:
//
//   http::Router router;
//   router.get("/health", [](http::Request&) -> boost::asio::awaitable<http::Response> {
//     co_return http::json_response(200, nlohmann::json{{"status", "ok"}});
//   });
//   router.get("/api/activity/{browser_id}", handler);       // req.param("browser_id")
//   router.post("/rpc", rpc_handler, {.body_limit = 2 << 20,  // checked against Content-Length
//                                    .too_large = [](const Request&) { return http::text_response(413, "..."); }});
//   router.mount("/mcp", mcp_handler, {.body_limit = ...});  // "/mcp", "/mcp/" and below, any method;
//                                                            // req.mount_path: "/mcp/x" -> "/x", "/mcp" -> "/"
//   router.layer(middleware);                                // wraps everything registered, 404/405 too
//
// Matching: paths compare exactly and case-sensitively; "{name}" matches one non-empty segment.
// A route whose path matches wins over a mount (so GET "/mcp/openrpc" beats the "/mcp" mount, and
// POST "/mcp/openrpc" is 405). A matching path with a method no route serves is 405 with an "allow"
// header; no match at all is 404; both with empty bodies. A GET route also serves HEAD (the engine
// drops the body). Layers: the first one added is the innermost; each sees the request before the
// ones added earlier and the response after them.
//
// The body limit of the chosen route (default 2 MiB) is compared with Content-Length before the
// body is read, and enforced while reading bodies without one; a body over it never reaches the
// handler: the route's `too_large` answer is sent (default 413, plain text) and the connection closes.
//
// Build the router completely before serving: it is read by every connection at once and never
// changed afterwards.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace dalu::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
using Next = std::function<boost::asio::awaitable<Response>(Request&)>;
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Next&)>;

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

struct RouteOptions {
  std::size_t body_limit = kDefaultBodyLimit;
  std::function<Response(const Request&)> too_large;  // empty: 413 "Payload Too Large" as plain text
  // A body that could not be read (for example broken chunking); `Request::body_unreadable`
  // says why. Empty: 400 "Bad Request" as plain text. The connection closes after it.
  std::function<Response(const Request&)> unreadable;
};

namespace detail {
struct RouteEntry {
  std::vector<std::string> methods;  // empty: every method
  std::vector<std::string> segments; // split pattern; "{x}" marks a parameter
  std::string pattern;
  bool is_mount = false;
  Handler handler;
  RouteOptions options;
};
}  // namespace detail

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  Router& get(std::string path, Handler handler, RouteOptions options = {});
  Router& post(std::string path, Handler handler, RouteOptions options = {});
  Router& del(std::string path, Handler handler, RouteOptions options = {});
  // A route for the listed methods ("GET", "POST", ...); an empty list means every method.
  Router& route(std::vector<std::string> methods, std::string path, Handler handler, RouteOptions options = {});
  Router& any(std::string path, Handler handler, RouteOptions options = {});
  // Everything at `prefix` and below it, any method; `prefix` has no trailing '/'.
  Router& mount(std::string prefix, Handler handler, RouteOptions options = {});
  Router& layer(Middleware middleware);

  // Chooses the route for the request's method and path, fills `params` and `mount_path`, and
  // records the choice on the request. Called by the engine once the header is in.
  void resolve(Request& request) const;
  // The body limit that applies to a resolved request.
  std::size_t body_limit(const Request& request) const;
  // Runs the layers and the chosen route (or the 404/405/too-large answer).
  boost::asio::awaitable<Response> dispatch(Request& request) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dalu::http
