/*
 * Finds the layout of JSON text by scanning its bytes rather than parsing it. Each scan steps over
 * string literals with `scan::string_end`, so brackets, colons and spaces inside strings are
 * ignored. Most functions return byte offsets into the text they were given. None checks that the
 * text is valid JSON: unclosed input runs to the end of the text instead of failing.
 */
#include "jsonread/layout.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "jsonread/scan.hpp"

namespace dalu::jsonread {

namespace scan {

std::optional<std::size_t> brackets(std::string_view text, std::size_t limit, std::size_t* deepest) {
  std::size_t depth = 0, most = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"') {
      // The outer loop's increment then lands just past the closing quote.
      pos = string_end(text, pos) - 1;
    } else if (c == '[' || c == '{') {
      // For example, with limit 2, "[[[" stops at offset 2 with `deepest` set to 3.
      if (++depth > limit) {
        if (deepest) *deepest = depth;
        return pos;
      }
      most = std::max(most, depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  if (deepest) *deepest = most;
  return std::nullopt;
}

std::size_t member_name_at(std::string_view text, std::size_t index) {
  std::size_t seen = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (text[pos] != '"') continue;
    const std::size_t end = string_end(text, pos);
    if (std::size_t next = skip_space(text, end); next < text.size() && text[next] == ':') {
      // Strings are counted at every depth, not only at the top level. Only strings followed by a
      // colon count, so string values are skipped.
      if (seen++ == index) return pos;
    }
    pos = end - 1;
  }
  return text.size();
}

}  // namespace scan

std::size_t nesting_depth(std::string_view text) {
  std::size_t deepest = 0;
  // With the largest limit the scan never stops early, so it always reports the greatest depth.
  scan::brackets(text, std::numeric_limits<std::size_t>::max(), &deepest);
  return deepest;
}

LineColumn line_column(std::string_view text, std::size_t offset) {
  LineColumn lc;
  // An offset past the end is clamped, giving the position just after the last byte.
  offset = std::min(offset, text.size());
  // Columns count bytes and restart at 1 after each newline: offset 3 in "a\nbc" is one line down,
  // at column 2.
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++lc.line;
      lc.column = 1;
    } else {
      ++lc.column;
    }
  }
  return lc;
}

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && scan::is_space(text[pos])) ++pos;
  return pos;
}

std::size_t value_end(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return pos;
  if (text[pos] == '"') return scan::string_end(text, pos);
  if (text[pos] == '[' || text[pos] == '{') {
    std::size_t depth = 0;
    for (; pos < text.size(); ++pos) {
      const char c = text[pos];
      if (c == '"') {
        pos = scan::string_end(text, pos) - 1;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        // Any closer matches any opener here; only the count of open brackets matters.
        if (--depth == 0) return pos + 1;
      }
    }
    return text.size();
  }
  // A bare scalar such as a number or literal ends at white space, a comma or a closer.
  while (pos < text.size() && !scan::is_space(text[pos]) && text[pos] != ',' && text[pos] != ']' && text[pos] != '}') {
    ++pos;
  }
  return pos;
}

std::vector<Member> top_level_members(std::string_view text) {
  std::vector<Member> members;
  std::size_t pos = skip_space(text, 0);
  if (pos >= text.size() || (text[pos] != '{' && text[pos] != '[')) return members;
  const bool object = text[pos] == '{';
  const char close = object ? '}' : ']';
  pos = skip_space(text, pos + 1);
  while (pos < text.size() && text[pos] != close) {
    Member member;
    if (object) {
      member.key_at = pos;
      const std::size_t key_end = scan::string_end(text, pos);
      const std::string_view raw = text.substr(pos, key_end - pos);
      // Without a backslash, the key is the text between the quotes. Otherwise it is decoded
      // without exceptions, and a key that fails to decode stays empty.
      if (raw.find('\\') == std::string_view::npos) {
        member.key = std::string(raw.substr(1, raw.size() - 2));
      } else {
        nlohmann::json decoded = nlohmann::json::parse(raw, nullptr, false);
        if (decoded.is_string()) member.key = decoded.get_ref<const std::string&>();
      }
      pos = skip_space(text, key_end);
      // The byte after the key is taken to be the colon and is skipped without being checked.
      pos = skip_space(text, pos + 1);  // the colon
    }
    member.value_begin = pos;
    member.value_end = value_end(text, pos);
    members.push_back(std::move(member));
    pos = skip_space(text, members.back().value_end);
    // The loop stops at the matching closer or at the end of the text.
    if (pos < text.size() && text[pos] == ',') pos = skip_space(text, pos + 1);
  }
  return members;
}

std::string compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"') {
      const std::size_t end = scan::string_end(text, pos);
      out.append(text.substr(pos, end - pos));
      pos = end - 1;
    } else if (!scan::is_space(c)) {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace dalu::jsonread
