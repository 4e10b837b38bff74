/*
 * Validates and decodes padded standard Base64 with a compile-time table mapping each byte to its
 * 6-bit value or -1. Decoding runs the same check first, so its loop may assume every byte before
 * the padding is in the alphabet.
 */
#include "browser/base64.hpp"

#include <array>
#include <cstdint>

namespace dalu::browser {
namespace {

constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// Empty when valid, else the reason.
std::string_view check(std::string_view text) {
  if (text.size() % 4 != 0) return "Invalid length";
  std::size_t padding = 0;
  // The size is a multiple of four here, so size-2 exists; an '=' before the last two lands in the
  // body and fails there, as in "A===".
  if (!text.empty() && text.back() == '=') padding = (text[text.size() - 2] == '=') ? 2 : 1;
  const std::size_t body = text.size() - padding;
  for (std::size_t i = 0; i < body; ++i) {
    if (kValues[static_cast<unsigned char>(text[i])] < 0) return "Invalid symbol";
  }
  if (padding > 0) {
    // The bits the padding leaves unused must be zero (canonical form).
    const auto last = kValues[static_cast<unsigned char>(text[body - 1])];
    // One '=' leaves 18 bits for 16 output bits, so the low 2 must be zero; two leave 12 bits for
    // 8, so the low 4 must be zero.
    if ((padding == 1 && (last & 0x03) != 0) || (padding == 2 && (last & 0x0f) != 0)) return "Invalid last symbol";
  }
  return {};
}

}  // namespace

bool base64_valid(std::string_view text) { return check(text).empty(); }

Expected<std::string, Base64Error> base64_decode(std::string_view text) {
  if (auto reason = check(text); !reason.empty()) return Base64Error{std::string(reason)};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    // Bits shifted out of the 32-bit accumulator are never read. For "QQ==": 16, then 1040 with 12
    // bits, and (1040>>4)&0xff gives 65, 'A'.
    acc = (acc << 6) | static_cast<std::uint32_t>(kValues[static_cast<unsigned char>(c)]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace dalu::browser
