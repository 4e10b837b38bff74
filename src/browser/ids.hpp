#pragma once
#include <string>

namespace dalu::browser {
// A random version 4 UUID in lowercase hyphenated form.
std::string new_uuid_v4();
}  // namespace dalu::browser
