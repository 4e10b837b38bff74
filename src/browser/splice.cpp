/*
 * Builds JavaScript source from JSON literals: every argument passes through the lossy JSON dump,
 * so quotes and backslashes are escaped and cannot close their literal early.
 */
#include "browser/splice.hpp"

#include "jsonread/dump.hpp"

namespace dalu::browser {

namespace {
void append_literal(std::string& out, const nlohmann::json& value) {
  out += jsonread::dump_lossy(value);
}
}  // namespace

std::string js_string_literal(std::string_view text) {
  std::string out;
  append_literal(out, nlohmann::json(std::string(text)));
  return out;
}

std::string script_call(std::string_view function, std::initializer_list<nlohmann::json> args) {
  std::string out;
  // The reserve covers the function and the fixed punctuation; the arguments may still grow the
  // string.
  out.reserve(function.size() + 16);
  out += '(';
  out += function;
  out += ")(";
  bool first = true;
  for (const auto& arg : args) {
    if (!first) out += ", ";
    first = false;
    append_literal(out, arg);
  }
  out += ')';
  return out;
}

}  // namespace dalu::browser
