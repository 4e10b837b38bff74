#pragma once
// The one way this program writes JSON text: never throws. Strings holding invalid UTF-8 (page
// text, cookie values, what the browser sent) have their bad bytes written as U+FFFD.
#include <string>

#include <nlohmann/json.hpp>

namespace dalu::jsonread {

// Compact with the default `indent` of -1, else indented by that many spaces per level. Keys come
// in the value's own order: ascending for nlohmann::json, as inserted for nlohmann::ordered_json.
template <class Json>
std::string dump_lossy(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace dalu::jsonread
