/*
 * Reads the element description a page script returns into ElementInfo and stops at the first bad
 * member. Its error text looks like "missing field `x`" or "invalid type: ..., expected ...".
 * text_member handles the three text members, and the attributes array of name/value pairs is
 * checked inline. to_ordered_json writes the record back under snake_case keys.
 */
#include "browser/element_info.hpp"

#include "jsonread/value_text.hpp"

namespace dalu::browser {

using nlohmann::json;

namespace {

std::string invalid_type(const json& found, const char* expected) {
  return "invalid type: " + jsonread::describe_value(found, jsonread::ValueForm::json) + ", expected " + expected;
}

// A required or optional text member.
Expected<std::optional<std::string>, std::string> text_member(const json& object, const char* key, bool required) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return unexpected("missing field `" + std::string(key) + "`");
    return std::optional<std::string>();
  }
  // A null optional text reads as absent, the same as a missing key; for the required tagName, a
  // null falls through to the type error.
  if (it->is_null() && !required) return std::optional<std::string>();
  if (!it->is_string()) return unexpected(invalid_type(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Expected<ElementInfo, std::string> ElementInfo::from_json(const json& value) {
  if (!value.is_object()) return unexpected(invalid_type(value, "struct ElementInfo"));
  ElementInfo info;
  auto tag = text_member(value, "tagName", true);
  if (!tag) return unexpected(std::move(tag).error());
  // With required set, text_member either fails or returns a filled optional, so the inner value
  // is present here.
  info.tag_name = std::move(**tag);
  auto text = text_member(value, "textContent", false);
  if (!text) return unexpected(std::move(text).error());
  info.text_content = std::move(*text);
  auto html = text_member(value, "innerHTML", false);
  if (!html) return unexpected(std::move(html).error());
  info.inner_html = std::move(*html);

  auto attributes = value.find("attributes");
  if (attributes == value.end()) return unexpected(std::string("missing field `attributes`"));
  if (!attributes->is_array()) return unexpected(invalid_type(*attributes, "a sequence"));
  // Each attribute must be a two-element array of strings: ["id","main"] becomes the pair (id,
  // main), while ["id"] fails with "invalid length 1, expected a tuple of size 2".
  for (const json& pair : *attributes) {
    if (!pair.is_array()) return unexpected(invalid_type(pair, "a tuple of size 2"));
    if (pair.size() != 2) {
      return unexpected("invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2");
    }
    for (const json& part : pair) {
      if (!part.is_string()) return unexpected(invalid_type(part, "a string"));
    }
    info.attributes.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return info;
}

nlohmann::ordered_json ElementInfo::to_ordered_json() const {
  using ojson = nlohmann::ordered_json;
  ojson out = ojson::object();
  out["tag_name"] = tag_name;
  out["text_content"] = text_content ? ojson(*text_content) : ojson(nullptr);
  out["inner_html"] = inner_html ? ojson(*inner_html) : ojson(nullptr);
  ojson list = ojson::array();
  for (const auto& [name, value] : attributes) list.push_back(ojson::array({name, value}));
  out["attributes"] = std::move(list);
  return out;
}

}  // namespace dalu::browser
