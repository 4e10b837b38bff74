#pragma once
// The JSON-RPC 2.0 envelope: the request record read from a POST "/rpc" body, the response
// record written back, and the refusals the endpoint answers before any method runs.
//
// Everything here is transport-independent: content type and body in, status, content type and
// body out. Nothing throws on what a client sends.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace dalu::rpc {

// Largest request body the endpoint reads (2 MiB).
inline constexpr std::size_t kMaxRequestBody = 2 * 1024 * 1024;
// Deepest nesting of arrays and objects a request body may have.
inline constexpr std::size_t kMaxJsonDepth = 128;

inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJsonContentType = "application/json";

struct JsonRpcRequest {
  std::string jsonrpc;  // never compared
  std::string method;
  // The id as compact JSON text, exactly as the client wrote it (white space removed), so numbers
  // of any size or precision come back unchanged. Absent for no id and for a JSON null id.
  std::optional<std::string> id;
  // Absent for no params and for JSON null.
  std::optional<nlohmann::json> params;
};

// Compact JSON text of an id value built in code; a null value means no id.
std::optional<std::string> id_text(const nlohmann::json& id);

struct JsonRpcErrorObject {
  std::int64_t code = 0;
  std::string message;
};

struct JsonRpcResponse {
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcErrorObject> error;
  std::optional<std::string> id;  // compact JSON text; absent is written as null

  static JsonRpcResponse ok(std::optional<std::string> id, nlohmann::json result);
  static JsonRpcResponse err(std::optional<std::string> id, std::int64_t code, std::string message);

  // Compact wire form, members in the order jsonrpc, result | error, id; inside `result` the keys
  // of every object are ascending. Invalid UTF-8 in texts is replaced, never thrown on.
  std::string to_wire() const;
};

// One answer of the endpoint as HTTP: status, content type and body.
struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;
  std::string body;

  friend bool operator==(const HttpAnswer&, const HttpAnswer&) = default;
};

// True when `value` is a JSON media type: application/json or application/<anything>+json, any
// letter case, parameters allowed.
bool is_json_content_type(std::string_view value);

HttpAnswer refuse_content_type();                         // 415
HttpAnswer refuse_body_too_large();                        // 413
HttpAnswer refuse_unreadable_body(std::string_view why);  // 400

// Reads one request from a whole body: the request, or the 400/422 refusal.
std::variant<JsonRpcRequest, HttpAnswer> read_request(std::string_view body);

// Content-type check then body reading, in the endpoint's order. `content_type` is absent when
// the header was not sent.
std::variant<JsonRpcRequest, HttpAnswer> accept_request(std::optional<std::string_view> content_type,
                                                       std::string_view body);

// A generic JSON value written as a 200 "application/json" answer (compact, keys ascending).
HttpAnswer json_answer(const nlohmann::json& value);
HttpAnswer rpc_answer(const JsonRpcResponse& response);

}  // namespace dalu::rpc
