#pragma once
// Positions and structure of JSON text, for callers that name places in a body (line and column)
// or echo a part of it as written. Apart from nesting_depth, these expect text that read()
// accepted (or a prefix of it) and do not check it again.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dalu::jsonread {

// The deepest nesting of arrays and objects in `text`; brackets inside strings do not count. Any
// text is fine.
std::size_t nesting_depth(std::string_view text);

struct LineColumn {
  std::size_t line = 1;    // from 1; lines end at '\n'
  std::size_t column = 1;  // from 1, in bytes
};
LineColumn line_column(std::string_view text, std::size_t offset);

// The offset of the first byte at or after `pos` that is not JSON white space.
std::size_t skip_space(std::string_view text, std::size_t pos);

// `pos` is at the first byte of a value; the offset just past that value.
std::size_t value_end(std::string_view text, std::size_t pos);

// One member of the top-level object, or one element of the top-level array (no key).
struct Member {
  std::string key;  // decoded
  std::size_t key_at = 0;  // opening quote of the name
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};
// The members or elements of the top-level container, in text order; empty for a scalar.
std::vector<Member> top_level_members(std::string_view text);

// The text without the white space between tokens.
std::string compact(std::string_view text);

}  // namespace dalu::jsonread
