#pragma once
// How a value read from outside JSON is named in a type error ("invalid type: integer `5`,
// expected a string"), and the text forms of numbers and strings those names use.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dalu::jsonread {

// Shortest decimal text that reads back as `value`, written without exponent and always with a
// decimal point: 5.0 -> "5.0", -0.0 -> "-0.0", 1e20 -> "100000000000000000000.0",
// 1e-7 -> "0.0000001". Non-finite values print as "inf", "-inf" and "NaN".
std::string format_float(double value);

// `text` in double quotes with backslash escapes (quote, backslash, \t \r \n \0, other control
// characters as \u{hex}).
std::string debug_quote(std::string_view text);

// How floats and strings appear inside a value's name.
enum class ValueForm {
  debug,  // format_float and debug_quote: the MCP argument reader's words
  json,   // as the JSON writer puts them (1e+20, "a\u0001"): the words of ElementInfo's reader
};

// "null", "boolean `true`", "integer `-1`", "floating point `2.5`", "string \"x\"", "sequence",
// "map".
std::string describe_value(const nlohmann::json& value, ValueForm form);

}  // namespace dalu::jsonread
