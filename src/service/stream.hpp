#pragma once
// GET "/api/sessions/{browser_id}/pages/{page_id}/stream": a live view of one page as server-sent
// events, one PNG screenshot of the viewport (Base64) per frame, 1 to 10 frames a second.
//
// Every frame looks the browser and the page up afresh (so the look-up keeps the browser from
// being reaped), and the stream ends when either is gone or a capture fails. The frames go out
// as the browser delivers them: its Base64 is checked, never decoded and encoded again.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cdp/expected.hpp"
#include "http/router.hpp"
#include "front/app_state.hpp"
#include "service/query.hpp"

namespace dalu::service {

struct StreamOptions {
  // A ": ping" comment goes out when nothing else was sent for this long.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
};

void add_stream_route(http::Router& router, const front::AppState& state, StreamOptions options = {});

}  // namespace dalu::service
