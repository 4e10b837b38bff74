#pragma once
// The outcome of one tool call: one text, or a JSON-RPC error object (code and message only).
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace dalu::mcp {

inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kParseError = -32700;

// What every refusal to read a call's arguments begins with (-32602).
inline constexpr std::string_view kDeserializeErrorPrefix = "failed to deserialize parameters: ";

struct CallError {
  int code = kInternalError;
  std::string message;
  friend bool operator==(const CallError&, const CallError&) = default;
};

class ToolResult {
 public:
  // A successful call answered by exactly one text item.
  static ToolResult text(std::string text) { return ToolResult(std::move(text)); }
  // A failure of the tool body: -32603 with the error text.
  static ToolResult error(std::string message) { return ToolResult(CallError{kInternalError, std::move(message)}); }
  // Refused before the body ran: -32602.
  static ToolResult invalid_params(std::string message) {
    return ToolResult(CallError{kInvalidParams, std::move(message)});
  }

  bool ok() const { return v_.index() == 0; }
  const std::string& text() const { return std::get<0>(v_); }
  const CallError& error() const { return std::get<1>(v_); }

 private:
  explicit ToolResult(std::string t) : v_(std::in_place_index<0>, std::move(t)) {}
  explicit ToolResult(CallError e) : v_(std::in_place_index<1>, std::move(e)) {}
  std::variant<std::string, CallError> v_;
};

}  // namespace dalu::mcp
