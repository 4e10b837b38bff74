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

namespace dalu::service {

// The query of a stream request; other keys than `fps` are ignored.
struct StreamParams {
  std::optional<std::uint64_t> fps;
};

// Reads the query as a form (percent-escapes decoded, '+' a space). `fps`: an unsigned 64-bit
// decimal, an optional leading '+'; an empty value, other characters, a value out of range or
// `fps` given twice is refused with the reason.
Expected<StreamParams, std::string> read_stream_params(std::string_view query);

// 1000 ms over the frame rate (whole milliseconds): `fps` limited to 1..10, 2 when absent.
std::chrono::milliseconds frame_period(std::optional<std::uint64_t> fps);

struct StreamOptions {
  // A ": ping" comment goes out when nothing else was sent for this long.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
};

void add_stream_route(http::Router& router, const front::AppState& state, StreamOptions options = {});

}  // namespace dalu::service
