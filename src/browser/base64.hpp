#pragma once
// Base64 of RFC 4648, standard alphabet, "=" padding required.
#include <string>
#include <string_view>

#include "cdp/expected.hpp"

namespace dalu::browser {

struct Base64Error {
  std::string message;
};

// The decoded bytes, or the reason the text is not valid Base64.
Expected<std::string, Base64Error> base64_decode(std::string_view text);

// Whether `text` is valid padded Base64 (no decoding, no allocation).
bool base64_valid(std::string_view text);

}  // namespace dalu::browser
