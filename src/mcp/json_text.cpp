/*
 * Adapts the guarded reader to the MCP layer's `parse_json`, fixing the reader policy and giving a
 * depth fault its own short text.
 */
#include "mcp/json_text.hpp"

#include "jsonread/reader.hpp"

namespace dalu::mcp {

std::optional<nlohmann::json> parse_json(std::string_view text, std::string* error, std::size_t max_depth) {
  jsonread::Failure why;
  auto value = jsonread::read(text, jsonread::Policy{.max_depth = max_depth, .negative_zero_as_float = true}, &why);
  // `error` is written only on failure and only when a target was given. Faults other than depth
  // pass on the reader's own text.
  if (!value && error) *error = why.fault == jsonread::Fault::too_deep ? "nesting too deep" : std::move(why.text);
  return value;
}

}  // namespace dalu::mcp
