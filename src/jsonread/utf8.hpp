#pragma once
#include <string>
#include <string_view>

namespace dalu::service {

bool is_valid_utf8(std::string_view text);
// Every invalid sequence (its longest valid beginning, or one stray byte) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace dalu::service
