#pragma once
// Checks on file paths a caller names, made before anything is written or sent to the browser.
#include <optional>
#include <string>
#include <string_view>

namespace dalu::browser {

// The system reads a path only up to its first NUL character: such a path would name another file.
inline constexpr std::string_view kPathHoldsNul = "the path holds a NUL character";

bool holds_nul(std::string_view path);

// Nothing when `path` names a regular file (symbolic links followed) that this process can open
// for reading; otherwise why not, as a text.
std::optional<std::string> unreadable_file(const std::string& path);

}  // namespace dalu::browser
