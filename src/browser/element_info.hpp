#pragma once
// The description of one element: tag name, text, inner HTML and attributes.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/expected.hpp"

namespace dalu::browser {

struct ElementInfo {
  std::string tag_name;  // lower case
  std::optional<std::string> text_content;
  std::optional<std::string> inner_html;
  std::vector<std::pair<std::string, std::string>> attributes;  // in the element's own order

  // Reads the page script's object: "tagName", "textContent", "innerHTML", "attributes"; other
  // keys are ignored. The error names the missing key or the expected type.
  static Expected<ElementInfo, std::string> from_json(const nlohmann::json& value);

  // The record under its own field names, in declared order; an absent text is null.
  nlohmann::ordered_json to_ordered_json() const;

  friend bool operator==(const ElementInfo&, const ElementInfo&) = default;
};

}  // namespace dalu::browser
