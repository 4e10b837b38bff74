/*
 * Answers one JSON-RPC request as a finished envelope string. `tools/call` is checked here, then
 * passed to the handler's coroutine. `tools/list` and `initialize` are built from the handler's
 * data, a fixed table answers a few housekeeping methods, and every other method gets
 * method-not-found. Failures come back as error envelopes inside the returned string.
 */
#include "mcp/protocol.hpp"

#include <array>

#include "jsonread/dump.hpp"
#include "mcp/json_text.hpp"

namespace dalu::mcp {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Requests this layer answers itself with a fixed result.
struct DefaultAnswer {
  std::string_view method;
  std::string_view result;
};
// Results are spliced into envelopes unparsed, so each must be valid JSON text. Matching is exact,
// and happens only after the three handler methods.
constexpr std::array<DefaultAnswer, 6> kDefaultAnswers{{
    {"ping", "{}"},
    {"prompts/list", R"({"prompts":[]})"},
    {"resources/list", R"({"resources":[]})"},
    {"resources/templates/list", R"({"resourceTemplates":[]})"},
    {"completion/complete", R"({"completion":{"values":[]}})"},
    {"logging/setLevel", "{}"},
}};

boost::asio::awaitable<std::string> call_tool(ServerHandler& handler, const JsonRpcRequest& request) {
  const json& params = request.params;
  // An absent `params` was stored as null, so it fails here too.
  if (!params.is_object()) {
    co_return error_envelope(request.id, kInvalidParams, "invalid params: expected an object with a tool name");
  }
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    co_return error_envelope(request.id, kInvalidParams, "invalid params: the tool name must be a string");
  }
  const json* arguments = nullptr;
  // A null `arguments` counts as absent, and the handler then receives nullptr.
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    // Worded as the reading of a tool's record words its refusals, whatever the tool.
    if (!a->is_object()) {
      co_return error_envelope(request.id, kInvalidParams,
                               std::string(kDeserializeErrorPrefix) + "invalid type: " + describe_value(*a) +
                                   ", expected a map");
    }
    arguments = &*a;
  }
  // The name is a reference into `request.params`, so the caller's request must stay alive until
  // the awaited call finishes.
  ToolResult result = co_await handler.call_tool(name->get_ref<const std::string&>(), arguments);
  if (!result.ok()) co_return error_envelope(request.id, result.error().code, result.error().message);
  co_return result_envelope(request.id, text_result(result.text()));
}

}  // namespace

std::string initialize_result(const ServerHandler& handler) {
  InitializeInfo info = handler.initialize_info();
  ordered_json result;
  // `ordered_json` keeps insertion order, so the answer lists protocolVersion, capabilities,
  // serverInfo and instructions in that order.
  result["protocolVersion"] = std::move(info.protocol_version);
  result["capabilities"] = std::move(info.capabilities);
  result["serverInfo"] = {{"name", kImplementationName}, {"version", kImplementationVersion}};
  result["instructions"] = std::move(info.instructions);
  return jsonread::dump_lossy(result);
}

std::string text_result(std::string_view text) {
  std::string out = R"({"content":[{"type":"text","text":)";
  out += jsonread::dump_lossy(json(std::string(text)));
  out += R"(}],"isError":false})";
  return out;
}

boost::asio::awaitable<std::string> answer_request(ServerHandler& handler, const JsonRpcRequest& request) {
  const std::string& method = request.method;
  if (method == "tools/call") co_return co_await call_tool(handler, request);
  if (method == "tools/list") {
    ordered_json result;
    result["tools"] = handler.list_tools();
    co_return result_envelope(request.id, jsonread::dump_lossy(result));
  }
  if (method == "initialize") co_return result_envelope(request.id, initialize_result(handler));
  for (const auto& answer : kDefaultAnswers) {
    if (answer.method == method) co_return result_envelope(request.id, answer.result);
  }
  // Everything else, prompts/get, resources/read and the resource subscriptions included, is not
  // served: the message names the method.
  co_return error_envelope(request.id, kMethodNotFound, method);
}

}  // namespace dalu::mcp
