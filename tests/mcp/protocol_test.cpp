// The MCP request layer and the tool registry against a stand-in handler (no browser needed).
#include <gtest/gtest.h>

#include <string>

#include "jsonread/dump.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/json_text.hpp"
#include "mcp/protocol.hpp"
#include "mcp/requests.hpp"
#include "mcp/router.hpp"
#include "mcp/fake_server.hpp"
#include "mcp/run_task.hpp"

namespace dalu::mcp {
namespace {

using nlohmann::json;

// Answers a request written as JSON text through classification and the request layer.
std::string answer(FakeServer& server, const std::string& message_text) {
  auto body = parse_json(message_text);
  EXPECT_TRUE(body) << message_text;
  Message m = classify_message(std::move(*body));
  EXPECT_EQ(m.kind, MessageKind::request) << message_text;
  // run_task drives answer_request to completion and returns the whole JSON-RPC reply text.
  return test::run_task(answer_request(server, m.request));
}

std::string call(FakeServer& server, const std::string& params) {
  // Every tools/call sent this way uses id 7, and ToolCallOutcomes builds its expected prefix
  // around that id.
  return answer(server, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":)" + params + "}");
}

// Whatever protocolVersion the client sends, even one that is no version at all, the reply carries
// FakeServer's version, capabilities and instructions, plus a fixed serverInfo.
TEST(McpRequests, InitializeAnswersFixedVersionWhateverTheClientAsks) {
  FakeServer server;
  const std::string expected =
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},)"
      R"("serverInfo":{"name":"dalu_mcp","version":"0.1.0"},"instructions":"Use the tools."}})";
  EXPECT_EQ(answer(server, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
                           R"("2024-11-05","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})"),
            expected);
  EXPECT_EQ(answer(server, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999"}})"),
            expected);
}

// Methods the handler leaves alone get fixed answers: the list-style ones an empty list, the rest
// -32601 (method not found) with the method itself as the message. Matching is case-sensitive, so
// "Tools/list" is unknown. body_runs stays 0 because no tool body runs.
TEST(McpRequests, DefaultAnswers) {
  FakeServer server;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ping", R"("result":{})"},
      {"prompts/list", R"("result":{"prompts":[]})"},
      {"resources/list", R"("result":{"resources":[]})"},
      {"resources/templates/list", R"("result":{"resourceTemplates":[]})"},
      {"completion/complete", R"("result":{"completion":{"values":[]}})"},
      {"prompts/get", R"("error":{"code":-32601,"message":"prompts/get"})"},
      {"resources/read", R"("error":{"code":-32601,"message":"resources/read"})"},
      {"resources/subscribe", R"("error":{"code":-32601,"message":"resources/subscribe"})"},
      {"resources/unsubscribe", R"("error":{"code":-32601,"message":"resources/unsubscribe"})"},
      {"no/such \"method\"", R"("error":{"code":-32601,"message":"no/such \"method\""})"},
      {"Tools/list", R"("error":{"code":-32601,"message":"Tools/list"})"},
  };
  for (const auto& [method, tail] : cases) {
    // dump_lossy writes the method as a JSON string, so quotes in an odd name arrive escaped. The
    // string id "x" must be echoed as given.
    EXPECT_EQ(answer(server, R"({"jsonrpc":"2.0","id":"x","method":)" + dalu::jsonread::dump_lossy(json(method)) + "}"),
              R"({"jsonrpc":"2.0","id":"x",)" + tail + "}")
        << method;
  }
  EXPECT_EQ(server.body_runs, 0);
}

// Each of the four registered tools is listed with exactly three fields. No nextCursor is added,
// even when the client sends a cursor.
TEST(McpRequests, ToolsListHasNameDescriptionSchemaOnly) {
  FakeServer server;
  auto body = json::parse(answer(server, R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"z"}})"));
  const json& tools = body["result"]["tools"];
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(body["result"].size(), 1u);  // no nextCursor
  for (const auto& t : tools) EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(tools[1]["name"], "browser_list");
  EXPECT_EQ(tools[1]["description"], "List all active browser instances.");
  // FakeServer sets no descriptions or schemas, so these come from the router's entry for the
  // tool. A tool without arguments gets an object schema with no properties.
  EXPECT_EQ(dalu::jsonread::dump_lossy(tools[1]["inputSchema"]), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(tools[3]["inputSchema"]["title"], "PageIdRequest");
  // written in the order name, description, inputSchema
  const std::string text = answer(server, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  // This is checked on the raw text because a parsed nlohmann::json sorts its keys and would hide
  // the written order.
  EXPECT_NE(text.find(R"({"name":"page_close","description":"Close a page/tab.","inputSchema":{"$schema")"),
            std::string::npos);
}

// A failing tool body gives -32603 with its own text. Argument-reading failures give -32602 with a
// "failed to deserialize parameters" message. Missing or null arguments read as an empty record,
// extra fields are ignored, and a null headless reads as absent. Tool names must match exactly.
TEST(McpRequests, ToolCallOutcomes) {
  FakeServer server;
  const std::string prefix = R"({"jsonrpc":"2.0","id":7,)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"page_close","arguments":{"browser_id":"b","page_id":"p"}})",
       R"("result":{"content":[{"type":"text","text":"closed b/p"}],"isError":false})"},
      {R"({"name":"page_close","arguments":{"browser_id":"b","page_id":"bad"}})",
       R"("error":{"code":-32603,"message":"Page error: it broke"})"},
      {R"({"name":"page_close"})",
       R"("error":{"code":-32602,"message":"failed to deserialize parameters: missing field `browser_id`"})"},
      {R"({"name":"page_close","arguments":null})",
       R"("error":{"code":-32602,"message":"failed to deserialize parameters: missing field `browser_id`"})"},
      {R"({"name":"page_close","arguments":{"browser_id":5,"page_id":6}})",
       R"("error":{"code":-32602,"message":"failed to deserialize parameters: invalid type: integer `5`, expected a string"})"},
      {R"({"name":"browser_create","arguments":{"headless":"true"}})",
       R"("error":{"code":-32602,"message":"failed to deserialize parameters: invalid type: string \"true\", expected a boolean"})"},
      {R"({"name":"browser_create","arguments":{"headless":null}})",
       R"("result":{"content":[{"type":"text","text":"None"}],"isError":false})"},
      {R"({"name":"browser_list","arguments":{"x":[1,2],"y":{"z":null}}})",
       R"("result":{"content":[{"type":"text","text":"line one\nline \"two\""}],"isError":false})"},
      // Arguments that are no object are refused as the reading of a record words it, for any tool.
      {R"({"name":"page_close","arguments":[]})",
       R"("error":{"code":-32602,"message":"failed to deserialize parameters: invalid type: sequence, expected a map"})"},
      {R"({"name":"page_close","arguments":"x"})",
       R"("error":{"code":-32602,"message":"failed to deserialize parameters: invalid type: string \"x\", expected a map"})"},
      {R"({"name":"browser_list","arguments":5})",
       R"("error":{"code":-32602,"message":"failed to deserialize parameters: invalid type: integer `5`, expected a map"})"},
      {R"({"name":"browser_list","arguments":false})",
       R"("error":{"code":-32602,"message":"failed to deserialize parameters: invalid type: boolean `false`, expected a map"})"},
      {R"({"name":"Page_close","arguments":{}})", R"("error":{"code":-32602,"message":"tool not found"})"},
      {R"({"name":"page_close ","arguments":{}})", R"("error":{"code":-32602,"message":"tool not found"})"},
      {R"({"name":"page_url","arguments":{}})", R"("error":{"code":-32602,"message":"tool not found"})"},
  };
  for (const auto& [params, tail] : cases) EXPECT_EQ(call(server, params), prefix + tail + "}") << params;
  // Worked: the two page_close calls that were read, the null headless and the browser_list call
  // reach a body, which makes 4; every refusal stops before one.
  EXPECT_EQ(server.body_runs, 4);
}

TEST(McpRequests, MalformedToolCallsAreInvalidParams) {
  FakeServer server;
  // These cover a missing name, a name that is not a string, params that are not an object, and
  // non-object arguments. All answer -32602 without a data field, as does a tools/call with no
  // params at all.
  for (const std::string params : {R"({"arguments":{}})", R"({"name":5})", R"([])",
                                   R"({"name":"browser_list","arguments":[1]})",
                                   R"({"name":"browser_list","arguments":"x"})"}) {
    auto reply = json::parse(call(server, params));
    EXPECT_EQ(reply["error"]["code"], -32602) << params;
    EXPECT_FALSE(reply["error"].contains("data"));
  }
  auto reply = json::parse(answer(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"));
  EXPECT_EQ(reply["error"]["code"], -32602);
  EXPECT_EQ(server.body_runs, 0);
}

TEST(JsonRpcFraming, ClassifiesMessages) {
  // jsonrpc must be "2.0". With a method, an id makes a request and no id makes a notification. An
  // id with exactly one of result or error makes a response. A null or fractional id, a non-string
  // method, non-object params, a batch array or a bare value is invalid, and comes with an error
  // text.
  const std::vector<std::pair<std::string, MessageKind>> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", MessageKind::request},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping","params":{}})", MessageKind::request},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", MessageKind::notification},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", MessageKind::notification},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", MessageKind::response},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m"}})", MessageKind::response},
      {R"({"jsonrpc":"2.0","id":1})", MessageKind::invalid},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{}})", MessageKind::invalid},
      {R"({"id":1,"method":"ping"})", MessageKind::invalid},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", MessageKind::invalid},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", MessageKind::invalid},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", MessageKind::invalid},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", MessageKind::invalid},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":3})", MessageKind::invalid},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", MessageKind::invalid},
      {R"("x")", MessageKind::invalid},
  };
  for (const auto& [text, kind] : cases) {
    auto m = classify_message(json::parse(text));
    EXPECT_EQ(m.kind, kind) << text;
    if (kind == MessageKind::invalid) {
      EXPECT_FALSE(m.error.empty());
    }
  }
  // A valid request keeps its id, method and params as given.
  auto m = classify_message(json::parse(R"({"jsonrpc":"2.0","id":"q","method":"tools/call","params":{"a":1}})"));
  EXPECT_EQ(m.request.id, "q");
  EXPECT_EQ(m.request.method, "tools/call");
  EXPECT_EQ(m.request.params, json::parse(R"({"a":1})"));
}

TEST(JsonRpcFraming, Envelopes) {
  // The result text is inserted as given. A null id is written as null, and the message is escaped
  // as a JSON string.
  EXPECT_EQ(result_envelope(json(3), "{}"), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(error_envelope(json("i"), -32603, "bad \"x\"\n"),
            R"({"jsonrpc":"2.0","id":"i","error":{"code":-32603,"message":"bad \"x\"\n"}})");
  EXPECT_EQ(error_envelope(nullptr, -32700, "m"), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"m"}})");
  // invalid UTF-8 in a message is replaced, never thrown
  EXPECT_EQ(text_result("a\xff"), "{\"content\":[{\"type\":\"text\",\"text\":\"a\xef\xbf\xbd\"}],\"isError\":false}");
}

TEST(ToolRegistry, RegisteringATwiceFails) {
  ToolRouter<FakeServer> r;
  r.add_without_arguments<tool_index("browser_list"), &FakeServer::list>();
  // A second route for the same tool index throws logic_error, and the first route stays the only
  // one.
  EXPECT_THROW((r.add_without_arguments<tool_index("browser_list"), &FakeServer::list>()), std::logic_error);
  EXPECT_EQ(r.routes().size(), 1u);
}

}  // namespace
}  // namespace dalu::mcp
