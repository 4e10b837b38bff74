#pragma once
// JSON-RPC 2.0 framing of MCP messages: telling requests, notifications and responses apart, and
// writing response envelopes (members in the order jsonrpc, id, result/error).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dalu::mcp {

struct JsonRpcRequest {
  nlohmann::json id;      // a string or an integer
  std::string method;
  nlohmann::json params;  // null when absent
};

enum class MessageKind {
  request,       // method and id: answered
  notification,  // method without id: accepted, never answered
  response,      // the client answering a server request: accepted, nothing to do
  invalid,       // not a JSON-RPC 2.0 message
};

struct Message {
  MessageKind kind = MessageKind::invalid;
  JsonRpcRequest request;  // for requests and notifications
  std::string error;       // for invalid messages: what is wrong
};

// Classifies one parsed message; the request parts are moved out of `body`.
Message classify_message(nlohmann::json&& body);

// {"jsonrpc":"2.0","id":<id>,"result":<result>}
std::string result_envelope(const nlohmann::json& id, std::string_view result_json);
// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}}; no `data`.
std::string error_envelope(const nlohmann::json& id, int code, std::string_view message);

}  // namespace dalu::mcp
