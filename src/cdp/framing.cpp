/*
 * Parses one framed message into a JSON object; when it is not one, it keeps a discarded value and
 * reads the command id from the start of the text.
 */
#include "cdp/framing.hpp"

#include "cdp/json_text.hpp"

namespace dalu::cdp {

std::optional<std::int64_t> leading_id(std::string_view text) {
  constexpr std::string_view prefix = "{\"id\":";
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::int64_t id = 0;
  std::size_t i = prefix.size();
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  // The 18-digit cap keeps id inside int64; "{\"id\":42,..." stops at the comma with 42.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && i < prefix.size() + 18; ++i) id = id * 10 + (text[i] - '0');
  return id;
}

BrowserMessage read_browser_message(std::string& text) {
  BrowserMessage out;
  out.value = parse_outside_json(text, kMaxMessageDepth);
  // Valid JSON that is not an object counts as unreadable too.
  if (out.value.is_discarded() || !out.value.is_object()) {
    out.value = nlohmann::json(nlohmann::json::value_t::discarded);
    out.unreadable_id = leading_id(text);
  }
  return out;
}

}  // namespace dalu::cdp
