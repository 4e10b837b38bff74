// The screenshot stream's query reader and the UTF-8 check of its path segments.
// Input: the query text (also read as one path segment).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "jsonread/utf8.hpp"
#include "service/query.hpp"

using namespace dalu::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto params = read_stream_params(text);
  if (params) {
    if (params->fps) {
      // The value read is the one a plain query gives.
      auto again = read_stream_params("fps=" + std::to_string(*params->fps));
      FUZZ_CHECK(again && again->fps == params->fps);
    }
    const auto period = frame_period(params->fps).count();
    FUZZ_CHECK(period >= 100 && period <= 1000);
  } else {
    FUZZ_CHECK(!params.error().empty());
  }

  const std::string decoded = percent_decode(text, false);
  FUZZ_CHECK(decoded.size() <= text.size());
  auto segment = path_segment_text(text);
  // Two ways to tell UTF-8 text agree: the check, and a lossy copy that changes nothing.
  FUZZ_CHECK(segment.has_value() == dalu::jsonread::is_valid_utf8(decoded));
  FUZZ_CHECK(dalu::jsonread::is_valid_utf8(decoded) == (dalu::jsonread::utf8_lossy(decoded) == decoded));
  if (segment) FUZZ_CHECK(*segment == decoded);
  // What the lossy copy makes is always text.
  FUZZ_CHECK(dalu::jsonread::is_valid_utf8(dalu::jsonread::utf8_lossy(text)));
  return 0;
}
