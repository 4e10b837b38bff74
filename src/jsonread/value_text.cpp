/*
 * Names a value read from outside JSON for type errors, and builds the number and string texts
 * those names use. format_float takes the shortest round-trip digits from std::to_chars in
 * scientific form and rewrites them in positional notation. debug_quote escapes quotes,
 * backslashes and control characters, including the two-byte UTF-8 forms of U+0080..U+009F.
 * describe_value chooses between these debug forms and the JSON writer's forms according to
 * ValueForm.
 */
#include "jsonread/value_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "jsonread/dump.hpp"

namespace dalu::jsonread {
namespace {

using nlohmann::json;

void append_hex_escape(std::string& out, unsigned code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", code);
  out += buf;
}

}  // namespace

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back as the same
  // double, for example "2.5e+00" or "1e-07".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const auto exp_text = sci.substr(e_pos + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exponent);

  // The decimal exponent decides where the point goes. For 1e-7, digits "1" and exponent -7 give
  // int_len -6, so the result is "0." followed by six zeros and "1". For 1e20, int_len 21 pads
  // with 20 zeros and adds ".0". For 2.5, digits "25" and int_len 1 split into "2.5".
  const long int_len = static_cast<long>(exponent) + 1;  // digits before the decimal point
  if (int_len <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-int_len), '0');
    out += digits;
  } else if (static_cast<std::size_t>(int_len) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(int_len) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(int_len));
    out += '.';
    out.append(digits, static_cast<std::size_t>(int_len));
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        // Bytes from 0x80 up pass through unchanged, so multibyte UTF-8 stays as written apart
        // from the C1 case below.
        if (c < 0x20 || c == 0x7f) {
          append_hex_escape(out, c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // C1 control characters (U+0080..U+009F) are not printable either.
          append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
          // The second byte of C2 80..C2 9F equals its code point, so one escape replaces both
          // bytes.
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_value(const json& value, ValueForm form) {
  const bool debug = form == ValueForm::debug;
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<json::number_unsigned_t>()) + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<json::number_integer_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + (debug ? format_float(value.get<double>()) : value.dump()) + "`";
    case json::value_t::string:
      return "string " + (debug ? debug_quote(value.get_ref<const std::string&>()) : dump_lossy(value));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return debug ? "byte array" : "map";
    case json::value_t::discarded: return debug ? "unit value" : "map";
  }
  // Reached only by a type value that none of the cases above names.
  return debug ? "unit value" : "map";
}

}  // namespace dalu::jsonread
