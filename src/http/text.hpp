#pragma once
// Small text rules of HTTP that the doors share when they read header values: ASCII
// case-insensitive comparison (header names, media types, tokens) and the optional white space
// around values and their parameters.
#include <cstddef>
#include <string_view>

namespace dalu::http {

// Equal apart from the case of ASCII letters.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// `s` without the spaces and tabs (HTTP's optional white space) at either end.
inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace dalu::http
