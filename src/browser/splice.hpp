#pragma once
// Caller text reaches a page script only as a JSON literal. A page script with inputs is written
// as a function expression; `script_call` calls it with its arguments written as JSON, so quotes,
// backslashes and line breaks arrive intact and no text can end the literal it stands in.
//
//   script_call(scripts::element_hover, {selector})   ->   (<script text>)("#a\\:b")
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dalu::browser {

// `text` as a JavaScript string literal (JSON form; invalid UTF-8 becomes U+FFFD).
std::string js_string_literal(std::string_view text);

// "(" + function + ")(" + each argument as a JSON literal, comma-separated + ")".
std::string script_call(std::string_view function, std::initializer_list<nlohmann::json> args);

}  // namespace dalu::browser
