#pragma once
// The pure readers of what a request's target carries: percent-escaped path segments and the
// query of the screenshot stream.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cdp/expected.hpp"

namespace dalu::service {

// %XX escapes decoded (malformed ones stay as they are); with `plus_as_space`, '+' is a space
// as in a form.
std::string percent_decode(std::string_view text, bool plus_as_space);

// A path segment with its %XX escapes decoded; malformed escapes stay as they are. Absent when
// the decoded bytes are not UTF-8 text.
std::optional<std::string> path_segment_text(std::string_view segment);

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

}  // namespace dalu::service
