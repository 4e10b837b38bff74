#include "cdp/json_text.hpp"

namespace dalu::cdp {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the 4 hex digits of a \u escape starting at text[pos] (pointing at the backslash).
int read_escape(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    int h = hex_value(text[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool is_high(int v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low(int v) { return v >= 0xDC00 && v <= 0xDFFF; }

}  // namespace

bool replace_lone_surrogate_escapes(std::string& text) {
  // Fast path: no escape of the D800-DFFF range at all.
  bool any = false;
  for (std::size_t p = text.find("\\u"); p != std::string::npos; p = text.find("\\u", p + 2)) {
    if (p + 2 < text.size() && (text[p + 2] == 'd' || text[p + 2] == 'D')) {
      any = true;
      break;
    }
  }
  if (!any) return false;

  bool replaced = false;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= text.size()) break;
    if (text[i + 1] != 'u') {
      ++i;  // skip the escaped character
      continue;
    }
    int v = read_escape(text, i);
    if (v < 0) {
      i += 1;
      continue;
    }
    if (is_high(v)) {
      int next = read_escape(text, i + 6);
      if (next >= 0 && is_low(next)) {
        i += 11;  // a valid pair
        continue;
      }
    }
    if (is_high(v) || is_low(v)) {
      text.replace(i, 6, "\\ufffd");
      replaced = true;
    }
    i += 5;
  }
  return replaced;
}

std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

nlohmann::json parse_outside_json(std::string& text, std::size_t max_depth) {
  if (json_nesting_depth(text) > max_depth) return nlohmann::json(nlohmann::json::value_t::discarded);
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() && replace_lone_surrogate_escapes(text)) v = nlohmann::json::parse(text, nullptr, false);
  return v;
}

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace dalu::cdp
