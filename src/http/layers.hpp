#pragma once
// Layers shared by the whole application.
#include "http/router.hpp"

namespace dalu::http {

// Permissive CORS: OPTIONS is answered here (200, empty, allow-origin/methods/headers "*");
// every other answer gets allow-origin and expose-headers "*". Both carry one
// "vary: origin, access-control-request-method, access-control-request-headers".
Middleware cors_layer();

// Refuses requests that a web page on another site could make: on TCP a Host other than
// localhost, 127.0.0.1 or [::1] (any port), and on any listener an Origin that is present and not
// a loopback origin; both 403 with an empty body. Add it last so it runs before the CORS layer
// (preflights are refused too).
Middleware local_origin_guard();

bool is_loopback_host(std::string_view host_header);
bool is_loopback_origin(std::string_view origin);

}  // namespace dalu::http
