/*
 * Registers the JSON-RPC endpoint and two paths that serve the same OpenRPC document. A POST to
 * /rpc first passes accept_request, which yields either an HttpAnswer refusal, sent as is, or a
 * JsonRpcRequest that rpc_handler answers. Every answer, refusal or result, becomes a text
 * response through to_response. Bodies over kMaxRequestBody, or bodies that cannot be read, never
 * reach serve_rpc: the route's too_large and unreadable hooks answer them instead.
 */
#include "rpc/routes.hpp"

#include <utility>
#include <variant>

#include "http/message.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/envelope.hpp"
#include "rpc/openrpc.hpp"

namespace dalu::rpc {

namespace {

http::Response to_response(HttpAnswer answer) {
  return http::text_response(answer.status, std::move(answer.body), std::move(answer.content_type));
}

// state is taken by value, so the coroutine keeps its own copy across the co_await; request is a
// reference and must outlive the coroutine.
boost::asio::awaitable<http::Response> serve_rpc(front::AppState state, http::Request& request) {
  auto accepted = accept_request(request.headers.get("content-type"), request.body);
  // The variant holds either a refusal or a request, so anything that is not a refusal is read as
  // a request.
  if (auto* refusal = std::get_if<HttpAnswer>(&accepted)) co_return to_response(std::move(*refusal));
  JsonRpcResponse response = co_await rpc_handler(std::move(state), std::move(std::get<JsonRpcRequest>(accepted)));
  co_return to_response(rpc_answer(response));
}

boost::asio::awaitable<http::Response> serve_openrpc(http::Request&) {
  co_return to_response(json_answer(openrpc_doc()));
}

}  // namespace

void add_rpc_routes(http::Router& router, const front::AppState& state) {
  http::RouteOptions rpc_options;
  rpc_options.body_limit = kMaxRequestBody;
  // The content type is judged before the size: a body that is not JSON is refused 415 unread.
  rpc_options.too_large = [](const http::Request& request) {
    auto type = request.headers.get("content-type");
    if (!type || !is_json_content_type(*type)) return to_response(refuse_content_type());
    return to_response(refuse_body_too_large());
  };
  rpc_options.unreadable = [](const http::Request& request) {
    auto type = request.headers.get("content-type");
    if (!type || !is_json_content_type(*type)) return to_response(refuse_content_type());
    // Uses the same order of checks as too_large; body_unreadable is dereferenced without a check,
    // so it must be set whenever this hook runs.
    return to_response(refuse_unreadable_body(*request.body_unreadable));
  };
  // The lambda captures state by copy, so the handler does not depend on the caller's object.
  router.post("/rpc", [state](http::Request& request) { return serve_rpc(state, request); }, std::move(rpc_options));
  router.get("/openrpc.json", serve_openrpc);
  router.get("/mcp/openrpc", serve_openrpc);
}

}  // namespace dalu::rpc
