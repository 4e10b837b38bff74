#include "jsonread/utf8.hpp"

namespace dalu::jsonread {

namespace {

// Length of the sequence starting at s[i] when it is valid, else 0; `consumed` is how many bytes
// form its longest valid beginning (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& consumed) {
  auto c = static_cast<unsigned char>(s[i]);
  consumed = 1;
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  std::size_t k = 1;
  while (k < len && i + k < s.size()) {
    auto ck = static_cast<unsigned char>(s[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (ck < l || ck > h) break;
    ++k;
  }
  consumed = k;
  return k == len ? len : 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, consumed = 0;
  while (i < s.size()) {
    std::size_t len = sequence_at(s, i, consumed);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, consumed = 0;
  while (i < s.size()) {
    std::size_t len = sequence_at(s, i, consumed);
    if (len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += consumed;
    }
  }
  return out;
}

}  // namespace dalu::jsonread
