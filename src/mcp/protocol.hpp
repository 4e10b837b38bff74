#pragma once
// The MCP request layer: answers one JSON-RPC request against a handler. `initialize`,
// `tools/list` and `tools/call` go to the handler; every other request gets the default answer.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mcp/jsonrpc.hpp"
#include "mcp/tool_result.hpp"

namespace dalu::mcp {

inline constexpr std::string_view kImplementationName = "dalu_mcp";
inline constexpr std::string_view kImplementationVersion = DALU_VERSION;

// What a handler says about itself in its `initialize` answer; `serverInfo` is added by this
// layer (the implementation name and version above).
struct InitializeInfo {
  std::string protocol_version;
  nlohmann::ordered_json capabilities;
  std::string instructions;
};

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual InitializeInfo initialize_info() const = 0;
  // The `tools` array of a tools/list answer.
  virtual nlohmann::ordered_json list_tools() const = 0;
  // Runs one tool; `arguments` is null when the call has none.
  virtual boost::asio::awaitable<ToolResult> call_tool(std::string_view name, const nlohmann::json* arguments) = 0;
};

// The result of `initialize` as compact JSON (protocolVersion, capabilities, serverInfo, instructions).
std::string initialize_result(const ServerHandler& handler);

// The successful tools/call result: {"content":[{"type":"text","text":...}],"isError":false}.
std::string text_result(std::string_view text);

// Answers one request with its full response envelope.
boost::asio::awaitable<std::string> answer_request(ServerHandler& handler, const JsonRpcRequest& request);

}  // namespace dalu::mcp
