/*
 * Adapts the repairing reader to nlohmann's discarded-value convention, passing the depth limit as
 * the reader's policy.
 */
#include "cdp/json_text.hpp"

#include "jsonread/reader.hpp"

namespace dalu::cdp {

nlohmann::json parse_outside_json(std::string& text, std::size_t max_depth) {
  auto value = jsonread::read_repairing(text, jsonread::Policy{.max_depth = max_depth});
  return value ? std::move(*value) : nlohmann::json(nlohmann::json::value_t::discarded);
}

}  // namespace dalu::cdp
