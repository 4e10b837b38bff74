#pragma once
// JSON text from the browser, read through the guarded reader: the browser sends lone UTF-16
// surrogate escapes, which are repaired, and deep nesting is refused before it is built.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dalu::cdp {

// Replaces every \uXXXX escape of a surrogate that is not part of a valid high+low pair with
// \ufffd. Works in place; returns whether anything was replaced.
bool replace_lone_surrogate_escapes(std::string& text);

// The deepest nesting of arrays and objects in `text` (strings are skipped correctly).
std::size_t json_nesting_depth(std::string_view text);

// Parses without throwing; a discarded value on failure, on nesting deeper than `max_depth`
// or on lone surrogates that could not be repaired.
nlohmann::json parse_outside_json(std::string& text, std::size_t max_depth = 128);

// Compact dump that never throws on invalid UTF-8 (bad bytes become U+FFFD).
std::string dump_compact(const nlohmann::json& value);

}  // namespace dalu::cdp
