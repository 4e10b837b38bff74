// The DevTools message path: the pipe's byte stream split into NUL-ended messages (however it is
// chunked), then each message read with lone-surrogate repair and the depth limit.
// Input: the first byte seeds the chunk sizes; the rest is the byte stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/framing.hpp"
#include "cdp/json_text.hpp"
#include "check.hpp"
#include "jsonread/dump.hpp"
#include "jsonread/layout.hpp"
#include "jsonread/reader.hpp"

namespace {

using namespace dalu::cdp;
using nlohmann::json;

void check_message(const std::string& original) {
  std::string text = original;
  BrowserMessage read = read_browser_message(text);
  // The repair replaces escapes by escapes of the same length.
  FUZZ_CHECK(text.size() == original.size());
  if (!read.value.is_discarded()) {
    FUZZ_CHECK(read.value.is_object());
    FUZZ_CHECK(!read.unreadable_id);
    FUZZ_CHECK(dalu::jsonread::nesting_depth(original) <= kMaxMessageDepth);
    // What was read dumps and reads again to the same value.
    json again = json::parse(dalu::jsonread::dump_lossy(read.value), nullptr, false);
    FUZZ_CHECK(!again.is_discarded());
    FUZZ_CHECK(again == read.value);
    // A message the library reads as it is, is read the same.
    json plain = json::parse(original, nullptr, false);
    if (!plain.is_discarded()) FUZZ_CHECK(plain == read.value);
  } else if (read.unreadable_id) {
    FUZZ_CHECK(original.starts_with("{\"id\":"));
    FUZZ_CHECK(*read.unreadable_id >= 0);
  }
  // The repair leaves nothing to repair.
  std::string repaired = original;
  dalu::jsonread::repair_lone_surrogates(repaired);
  FUZZ_CHECK(!dalu::jsonread::repair_lone_surrogates(repaired));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t seed = data[0] * 2654435761u + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The messages the stream holds: every NUL ends one.
  std::vector<std::string> expected;
  std::size_t start = 0;
  for (auto nul = stream.find('\0'); nul != std::string_view::npos; nul = stream.find('\0', start)) {
    expected.emplace_back(stream.substr(start, nul - start));
    start = nul + 1;
  }
  const std::size_t rest = stream.size() - start;

  // All at once.
  std::vector<std::string> whole;
  MessageFramer one;
  one.feed(stream, [&](std::string& text) { whole.push_back(text); });
  FUZZ_CHECK(whole == expected);
  FUZZ_CHECK(one.buffered() == rest);

  // In chunks of 0 to 64 bytes.
  std::vector<std::string> chunked;
  MessageFramer many;
  for (std::size_t off = 0; off < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>((seed >> 16) % 65, stream.size() - off);
    many.feed(stream.substr(off, n), [&](std::string& text) { chunked.push_back(text); });
    off += n;
  }
  FUZZ_CHECK(chunked == expected);
  FUZZ_CHECK(many.buffered() == rest);

  for (const auto& message : expected) check_message(message);
  // A message cut off by the end of the stream is read like one (the reader never sees it, but
  // a plain document without NUL then gets read too).
  if (expected.empty()) check_message(std::string(stream));
  return 0;
}
