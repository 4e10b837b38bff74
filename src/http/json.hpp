#pragma once
// JSON answers: compact, UTF-8 as itself, "content-type: application/json".
#include <string>

#include <nlohmann/json.hpp>

#include "http/message.hpp"

namespace dalu::http {

// Generic value (keys ascending). Invalid UTF-8 in strings is replaced, never thrown.
Response json_response(unsigned status, const nlohmann::json& value);
Response json_response(unsigned status, const nlohmann::ordered_json& value);
// A body already written as compact JSON text.
Response json_text_response(unsigned status, std::string body);

}  // namespace dalu::http
