#pragma once
// JSON text helpers of the MCP layer: the non-throwing reader for request bodies and the texts
// the argument reader uses to name values.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "jsonread/value_text.hpp"

namespace dalu::mcp {

// Deepest nesting of arrays and objects accepted in a request body.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses one JSON document without throwing, through the guarded reader (jsonread). Numbers keep
// their JSON kind: a non-negative integer that fits 64 bits is unsigned, a negative one that fits
// is signed, everything else (fractions, exponents, "-0", integers out of range) is floating
// point. Duplicate keys keep the last value. Returns nothing (and sets `error`: the JSON library's
// description, or "nesting too deep") for malformed text, invalid UTF-8, numbers too large for a
// double, or nesting deeper than `max_depth`.
std::optional<nlohmann::json> parse_json(std::string_view text, std::string* error = nullptr,
                                         std::size_t max_depth = kMaxJsonDepth);

using jsonread::debug_quote;
using jsonread::format_float;

// How the argument reader names a found value: "null", "boolean `true`", "integer `-1`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
inline std::string describe_value(const nlohmann::json& value) {
  return jsonread::describe_value(value, jsonread::ValueForm::debug);
}

}  // namespace dalu::mcp
