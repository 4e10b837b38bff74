/*
 * Sorts a parsed body into request, notification, response or invalid, then builds reply
 * envelopes. Each check returns at once, so the earliest failing check decides the error text. The
 * envelopes are assembled as strings, which keeps the member order fixed and splices the result
 * text in unparsed.
 */
#include "mcp/jsonrpc.hpp"

#include "jsonread/dump.hpp"
#include "mcp/json_text.hpp"

namespace dalu::mcp {

using nlohmann::json;

namespace {

// Floats, booleans, null, arrays and objects are all refused as ids. A signed or unsigned integer
// is accepted.
bool valid_id(const json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

Message invalid(std::string why) {
  Message m;
  m.error = std::move(why);
  return m;
}

}  // namespace

Message classify_message(json&& body) {
  if (!body.is_object()) return invalid("a JSON-RPC message must be an object");
  auto version = body.find("jsonrpc");
  // Only the exact string "2.0" passes. The number 2.0 or the string "2" is invalid.
  if (version == body.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return invalid("jsonrpc must be \"2.0\"");
  }
  auto id = body.find("id");
  auto method = body.find("method");
  // The presence of `method` decides first: a body carrying `method` together with `result` is
  // still treated as a request.
  if (method != body.end()) {
    if (!method->is_string()) return invalid("method must be a string");
    Message m;
    auto params = body.find("params");
    if (params != body.end()) {
      // An explicit null is stored, so it reads the same as an absent `params`. Arrays are
      // accepted too.
      if (!params->is_object() && !params->is_array() && !params->is_null()) {
        return invalid("params must be an object");
      }
      m.request.params = std::move(*params);
    }
    m.request.method = std::move(method->get_ref<std::string&>());
    // Only a missing `id` makes a notification. `"id":null` is present, fails `valid_id` and makes
    // the message invalid.
    if (id == body.end()) {
      m.kind = MessageKind::notification;
      return m;
    }
    if (!valid_id(*id)) return invalid("id must be a string or an integer");
    m.request.id = std::move(*id);
    m.kind = MessageKind::request;
    return m;
  }
  const bool has_result = body.contains("result");
  const bool has_error = body.contains("error");
  // Needs exactly one of `result` and `error`. An id with both, or with neither, falls through to
  // invalid.
  if (id != body.end() && has_result != has_error) {
    Message m;
    m.kind = MessageKind::response;
    return m;
  }
  return invalid("a JSON-RPC message needs a method, or an id with a result or an error");
}

std::string result_envelope(const json& id, std::string_view result_json) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += jsonread::dump_lossy(id);
  out += R"(,"result":)";
  // Inserted verbatim, so callers must pass complete JSON text.
  out += result_json;
  out += '}';
  return out;
}

std::string error_envelope(const json& id, int code, std::string_view message) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += jsonread::dump_lossy(id);
  out += R"(,"error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  // The message goes through the JSON dumper, so quotes and control characters in it are escaped.
  out += jsonread::dump_lossy(json(std::string(message)));
  out += "}}";
  return out;
}

}  // namespace dalu::mcp
