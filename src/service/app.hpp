#pragma once
// Assembly of the HTTP application both listeners serve (routes, mounts, layers).
#include <memory>

#include <nlohmann/json.hpp>

#include "http/router.hpp"
#include "front/app_state.hpp"

namespace dalu::service {

// The fixed front-end routes: health, discovery and authorization metadata.
void add_front_routes(http::Router& router);

// The whole application: the front routes, every subsystem's mount (see app.cpp), then the
// context middleware, the CORS layer and the local-origin guard, outermost last.
std::shared_ptr<const http::Router> build_app(const front::MountContext& context);

}  // namespace dalu::service
