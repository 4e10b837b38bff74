#pragma once
// Scans over JSON text shared by the reader and the layout functions; not for callers.
#include <cstddef>
#include <optional>
#include <string_view>

namespace dalu::jsonread::scan {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `pos` is at an opening quote; the offset just past the closing one (or the end of the text).
inline std::size_t string_end(std::string_view text, std::size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return text.size();
}

// Walks the brackets outside strings. Returns the offset of the first bracket that goes deeper
// than `limit`, if one does; `deepest` (when given) gets the deepest nesting seen up to there.
std::optional<std::size_t> brackets(std::string_view text, std::size_t limit, std::size_t* deepest = nullptr);

// The offset of the opening quote of the `index`-th (from 0) member name in text order.
std::size_t member_name_at(std::string_view text, std::size_t index);

}  // namespace dalu::jsonread::scan
