#pragma once
// JSON text from the browser, read through the guarded reader: the browser sends lone UTF-16
// surrogate escapes, which are repaired, and deep nesting is refused before it is built.
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace dalu::cdp {

// Parses without throwing; a discarded value on failure, on nesting deeper than `max_depth`
// or on lone surrogates that could not be repaired.
nlohmann::json parse_outside_json(std::string& text, std::size_t max_depth = 128);

}  // namespace dalu::cdp
