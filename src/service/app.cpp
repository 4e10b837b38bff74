#include "service/app.hpp"

#include <nlohmann/json.hpp>

#include "http/json.hpp"
#include "http/layers.hpp"
#include "mcp/mount.hpp"
#include "rpc/routes.hpp"
#include "service/context.hpp"
#include "service/stream.hpp"
#include "service/views.hpp"

namespace dalu::service {

namespace {

using http::Request;
using http::Response;
using Awaitable = boost::asio::awaitable<Response>;

Awaitable health(Request&) { co_return http::json_response(200, front::health_object()); }

Awaitable discovery(Request&) {
  nlohmann::json manifest = {
      {"description", "Dalu Browser MCP server daemon \xE2\x80\x94 headless browser automation via Chrome"},
      {"name", "dalu_browser"},
      {"protocol", "openrpc"},
      {"socket", "rpc"},
      {"title", "Dalu Browser Server"},
      {"version", "0.1.0"},
  };
  co_return http::json_response(200, manifest);
}

Awaitable authorization_metadata(Request&) {
  nlohmann::json body = {
      {"error", "not_found"},
      {"error_description", "This server does not require authentication"},
  };
  co_return http::json_response(404, body);
}

}  // namespace

void add_front_routes(http::Router& router) {
  router.get("/health", health);
  router.get("/.well-known/daluservice.json", discovery);
  router.get("/.well-known/oauth-authorization-server", authorization_metadata);
}

std::shared_ptr<const http::Router> build_app(const front::MountContext& context) {
  http::Router router;
  add_front_routes(router);

  // The doors (JSON-RPC, MCP), the activity views and the screenshot stream: routed before the
  // layers are added, so every request to them meets the layers below.
  rpc::add_rpc_routes(router, context.state);
  add_view_routes(router, context.state);
  add_stream_route(router, context.state);
  mcp::mount_mcp(router, context);

  // Layers: the first added is the innermost. A request meets the guard, then CORS, then the
  // context middleware, then its route.
  router.layer(dalu_context_middleware());
  router.layer(http::cors_layer());
  router.layer(http::local_origin_guard());
  return std::make_shared<const http::Router>(std::move(router));
}

}  // namespace dalu::service
