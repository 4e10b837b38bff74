/*
 * Reads what a request's target carries. percent_decode turns %XX escapes into raw bytes, and
 * path_segment_text adds a UTF-8 check on the result. read_stream_params splits a query on '&' and
 * decodes each key and value as a form. It parses only the `fps` value, through parse_u64.
 * frame_period turns that value into a tick length.
 */
#include "service/query.hpp"

#include <algorithm>
#include <cstdint>

#include "jsonread/utf8.hpp"

namespace dalu::service {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::string("invalid value for `fps`: expected an unsigned integer, found nothing");
  // Only a '+' followed by something is dropped: a lone "+" stays and is refused as other
  // characters.
  if (text.front() == '+' && text.size() > 1) text.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::string("invalid value for `fps`: expected an unsigned integer, found other characters");
    }
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow test before multiplying, e.g. value 1844674407370955161 with digit 6:
    // (UINT64_MAX-6)/10 is 1844674407370955160, so it is refused; digit 5 passes and gives
    // UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::string("invalid value for `fps`: the number is above 18446744073709551615");
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must be present, so "%4" at the end or "%zz" is copied as is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && text[i] == '+' ? ' ' : text[i]);
  }
  return out;
}

std::optional<std::string> path_segment_text(std::string_view segment) {
  std::string out = percent_decode(segment, false);
  if (!jsonread::is_valid_utf8(out)) return std::nullopt;
  return out;
}

Expected<StreamParams, std::string> read_stream_params(std::string_view query) {
  StreamParams params;
  bool seen = false;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // The key is compared after decoding, so "%66ps" counts as `fps`, and a bare "fps" with no '='
    // counts too.
    if (percent_decode(piece.substr(0, eq), true) != "fps") continue;
    if (seen) return std::string("duplicate field `fps`");
    seen = true;
    // "fps" or "fps=" reaches parse_u64 as an empty string and is refused as "found nothing".
    auto value = parse_u64(eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1), true));
    if (!value) return std::move(value).error();
    params.fps = *value;
  }
  return params;
}

std::chrono::milliseconds frame_period(std::optional<std::uint64_t> fps) {
  // E.g. fps 3 gives 333 ms, 0 is raised to 1 (1000 ms), 50 is lowered to 10 (100 ms), and absent
  // gives 500 ms.
  std::uint64_t rate = std::clamp<std::uint64_t>(fps.value_or(2), 1, 10);
  return std::chrono::milliseconds(1000 / rate);
}

}  // namespace dalu::service
