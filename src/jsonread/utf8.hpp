#pragma once
// UTF-8 as outside text must hold it: well formed, no overlong forms, no surrogate code points,
// nothing above U+10FFFF. For text that arrives outside a JSON document (environment values,
// decoded URL parts, what child programs print).
#include <string>
#include <string_view>

namespace dalu::jsonread {

bool is_valid_utf8(std::string_view text);
// Every invalid sequence (its longest valid beginning, or one stray byte) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace dalu::jsonread
