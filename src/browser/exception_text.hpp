#pragma once
// The text of a script's exception for an error message: the record's name followed, in braces,
// by every member with its value; nested records are written the same way, an absent optional
// member as None and a present one as Some(...).
//
//   ExceptionDetails { exception_id: 1, text: "Uncaught", line_number: 0, ..., exception:
//   Some(RemoteObject { type: "object", subtype: Some("error"), class_name: Some("Error"), ...
#include <string>

#include <nlohmann/json.hpp>

namespace dalu::browser {

std::string render_exception_details(const nlohmann::json& details);

}  // namespace dalu::browser
