#pragma once
// The one reader of JSON text that comes from outside: DevTools messages, MCP bodies and JSON-RPC
// bodies. It never throws on what it is given, refuses nesting deeper than a limit before that
// depth is built, and reports a refusal as a kind and a byte offset, so each caller writes its
// own texts.
//
// Always, whatever the policy: the text is one JSON value with nothing but white space after it;
// invalid UTF-8 (overlong forms, surrogate code points, truncated sequences, code points above
// U+10FFFF) and escapes of lone surrogates are refused; a number out of the range of a double is
// refused; a leading UTF-8 byte order mark is skipped (but counted in offsets, see strip_bom).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dalu::jsonread {

enum class DepthCheck {
  // Nesting is counted as the value is built; whichever comes first, a syntax fault or the
  // nesting going too deep, is reported.
  while_reading,
  // The whole text is scanned for nesting first; a text too deep anywhere is refused as such,
  // even with an earlier syntax fault, before any value is built.
  before_reading,
};

enum class Duplicates {
  last_wins,  // a member name given twice in one object keeps the last value
  refuse,     // refused as Fault::duplicate_member, at any depth
};

struct Policy {
  std::size_t max_depth = 128;  // deepest nesting of arrays and objects accepted
  DepthCheck depth_check = DepthCheck::while_reading;
  Duplicates duplicates = Duplicates::last_wins;
  // Numbers keep the kind their text shows: a non-negative integer that fits 64 bits is unsigned,
  // a negative one that fits is signed, everything else is floating point, "-0" included (read as
  // -0.0). Without it "-0" is read as the signed integer 0.
  bool negative_zero_as_float = false;
};

enum class Fault {
  none,
  syntax,            // refused by the JSON grammar, UTF-8, escapes or number range
  too_deep,          // nesting deeper than Policy::max_depth
  duplicate_member,  // Duplicates::refuse and a member name given twice
};

struct Failure {
  Fault fault = Fault::none;
  // Byte offset in the text as given: for syntax, the last byte read when the fault was found;
  // for too_deep, the bracket that went one level too deep; for duplicate_member, the opening
  // quote of the second name.
  std::size_t offset = 0;
  // syntax: the JSON library's own description ("[json.exception.parse_error.101] parse error at
  // line 1, column 2: ...", or the text of the exception should building run out of memory);
  // duplicate_member: the member name, decoded; too_deep: empty.
  std::string text;
};

// Reads `text` as one JSON value under `policy`; nothing (and `why` filled) when refused.
std::optional<nlohmann::json> read(std::string_view text, const Policy& policy, Failure* why = nullptr);

// The DevTools path: browsers write lone UTF-16 surrogates as \uXXXX escapes, which read()
// refuses. When `text` fails as syntax and holds such escapes, they are repaired in place (see
// repair_lone_surrogates) and the text is read once more. A text nested too deep anywhere is
// refused as too_deep and left untouched.
std::optional<nlohmann::json> read_repairing(std::string& text, const Policy& policy, Failure* why = nullptr);

// Replaces every \uXXXX escape (inside a string) of a surrogate that is not half of a high+low
// pair with \ufffd; the text keeps its length. Returns whether anything was replaced.
bool repair_lone_surrogates(std::string& text);

// The text after a leading UTF-8 byte order mark, if it has one; for callers that count
// positions from after the mark.
std::string_view strip_bom(std::string_view text);

}  // namespace dalu::jsonread
