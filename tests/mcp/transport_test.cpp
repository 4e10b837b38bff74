// The streamable-HTTP transport through the router, with a stand-in handler.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "http/router.hpp"
#include "http/sse.hpp"
#include "mcp/fake_server.hpp"
#include "mcp/run_task.hpp"
#include "mcp/transport.hpp"

namespace dalu::mcp {
namespace {

using nlohmann::json;

class TransportTest : public ::testing::Test {
 protected:
  // The keep-alive defaults to 15 seconds so TEST_F can build the plain fixture with no arguments,
  // while SlowTransportTest passes 20 ms. The token goes into the transport's config, so
  // cancelling token_ later reaches the streams the transport has open.
  explicit TransportTest(std::chrono::milliseconds keep_alive = std::chrono::seconds(15)) {
    TransportConfig config;
    config.keep_alive = keep_alive;
    config.cancellation = token_;
    // The factory runs once for each request that reaches a handler. handlers_made_ counts those
    // calls, so tests can tell which requests were turned away before any handler existed.
    auto transport = std::make_shared<const StreamableHttpTransport>(
        [this]() -> std::unique_ptr<ServerHandler> {
          ++handlers_made_;
          return std::make_unique<FakeServer>();
        },
        config);
    // After mounting, router_ sends "/mcp", "/mcp/" and any path below it to the transport, as the
    // first test checks.
    mount_transport(router_, transport);
  }

  // Builds a well-formed POST whose Accept names both JSON and event-stream. The refusal cases
  // show a request lacking either one gets 406 rather than 200.
  http::Request post(std::string body, std::string path = "/mcp") {
    http::Request r;
    r.method = "POST";
    r.target = r.path = std::move(path);
    r.headers.add("Content-Type", "application/json");
    r.headers.add("Accept", "application/json, text/event-stream");
    r.body = std::move(body);
    return r;
  }

  http::Response send(http::Request r) {
    // The executor is set before resolving so the dispatched coroutine runs on io_, the same
    // context that drain later runs the stream on.
    r.executor = io_.get_executor();
    router_.resolve(r);
    return test::run_task(io_, router_.dispatch(r));
  }

  // Everything the response stream carries, chunk by chunk, until it ends; the producer runs
  // alongside.
  std::vector<std::string> drain(const http::Response& response) {
    std::vector<std::string> chunks;
    EXPECT_TRUE(response.stream);
    // Returning early turns a missing stream into a reported failure instead of a null
    // dereference.
    if (!response.stream) return chunks;
    // next_chunk yields an empty value once the stream has ended, which ends the loop; every chunk
    // before that is kept in arrival order.
    auto consume = [](std::shared_ptr<http::SseStream> stream,
                      std::vector<std::string>& out) -> boost::asio::awaitable<bool> {
      while (auto chunk = co_await stream->next_chunk()) out.push_back(*chunk);
      co_return true;
    };
    // Running the consumer on io_ lets the stream's producer and this consumer take turns on the
    // same context.
    test::run_task(io_, consume(response.stream, chunks));
    return chunks;
  }

  boost::asio::io_context io_;
  http::CancellationToken token_;
  http::Router router_;
  std::atomic<int> handlers_made_{0};
};

TEST_F(TransportTest, RequestIsAnsweredByOneEventOnAStream) {
  for (const std::string path : {"/mcp", "/mcp/", "/mcp/anything/below"}) {
    // For each path the answer is 200 with a stream holding exactly one "event: message" that
    // carries the ping result.
    auto response = send(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", path));
    EXPECT_EQ(response.status, 200u) << path;
    EXPECT_EQ(response.headers.get("content-type"), "text/event-stream");
    EXPECT_EQ(drain(response),
              std::vector<std::string>{"event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n"});
  }
  // The three pings above plus this tools/call account for the four handlers counted below.
  auto response = send(post(
      R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"page_close","arguments":{"browser_id":"b","page_id":"p"}}})"));
  EXPECT_EQ(drain(response), std::vector<std::string>{
                                 "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"c\",\"result\":{\"content\":"
                                 "[{\"type\":\"text\",\"text\":\"closed b/p\"}],\"isError\":false}}\n\n"});
  // a fresh handler for every request
  EXPECT_EQ(handlers_made_, 4);
}

TEST_F(TransportTest, NotificationsAndResponsesAreAcceptedWithoutBody) {
  // Two notifications (no id) and one response (a result with no method) each get 202 with neither
  // body nor stream. No handler is created for any of them.
  for (const std::string body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                 R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
                                 R"({"jsonrpc":"2.0","id":5,"result":{}})"}) {
    auto response = send(post(body));
    EXPECT_EQ(response.status, 202u) << body;
    EXPECT_TRUE(response.body.empty());
    EXPECT_FALSE(response.stream);
  }
  EXPECT_EQ(handlers_made_, 0);
}

TEST_F(TransportTest, RefusalsCarryJsonRpcErrors) {
  // Each case holds the request method, Accept and Content-Type (empty means the header is left
  // out), and the body, then the expected HTTP status and JSON-RPC error code.
  struct Case {
    std::string method, accept, content_type, body;
    unsigned status;
    int code;
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string both = "application/json, text/event-stream";
  // The codes follow JSON-RPC 2.0: -32700 for text that does not parse, and -32600 for a parsed
  // value that is not one request (an array batch, no "jsonrpc", no "method"). The HTTP-level
  // refusals all carry -32000. The 200-deep nested arrays are valid JSON yet still come back as
  // -32700, so nesting depth is bounded.
  const std::vector<Case> cases = {
      {"GET", both, "", "", 405, -32000},
      {"DELETE", both, "", "", 405, -32000},
      {"PUT", both, "application/json", ping, 405, -32000},
      {"POST", "", "application/json", ping, 406, -32000},
      {"POST", "application/json", "application/json", ping, 406, -32000},
      {"POST", "text/event-stream", "application/json", ping, 406, -32000},
      {"POST", "application/json, text/event-stream;q=0", "application/json", ping, 406, -32000},
      {"POST", both, "", ping, 415, -32000},
      {"POST", both, "text/plain", ping, 415, -32000},
      {"POST", both, "application/json", "{", 400, -32700},
      {"POST", both, "application/json", "", 400, -32700},
      {"POST", both, "application/json", std::string(200, '[') + std::string(200, ']'), 400, -32700},
      {"POST", both, "application/json", "[" + ping + "]", 400, -32600},
      {"POST", both, "application/json", R"({"id":1,"method":"ping"})", 400, -32600},
      {"POST", both, "application/json", R"({"jsonrpc":"2.0","id":1})", 400, -32600},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.target = r.path = "/mcp";
    // Headers are added only when non-empty, so the "" cases test an absent header rather than an
    // empty one.
    if (!c.accept.empty()) r.headers.add("Accept", c.accept);
    if (!c.content_type.empty()) r.headers.add("Content-Type", c.content_type);
    r.body = c.body;
    auto response = send(std::move(r));
    // The body is cut to 30 characters so the 400-character nesting case keeps the failure label
    // short.
    const std::string label = c.method + " " + c.accept + " | " + c.content_type + " | " + c.body.substr(0, 30);
    EXPECT_EQ(response.status, c.status) << label;
    EXPECT_EQ(response.headers.get("content-type"), "application/json") << label;
    auto body = json::parse(response.body, nullptr, false);
    EXPECT_EQ(body["jsonrpc"], "2.0") << label;
    // A refusal never echoes a request id, even for the ping body whose id is 1.
    EXPECT_TRUE(body["id"].is_null()) << label;
    EXPECT_EQ(body["error"]["code"], c.code) << label;
    if (c.status == 405) {
      EXPECT_EQ(response.headers.get("allow"), "POST");
    }
  }
  // No refused request reaches the handler factory.
  EXPECT_EQ(handlers_made_, 0);
}

TEST_F(TransportTest, LooserButValidHeadersAreAccepted) {
  // Wildcards, a mixed-case type with a charset parameter, and non-zero q values all count as
  // accepting both types and as a JSON body.
  for (const auto& [accept, content_type] : std::vector<std::pair<std::string, std::string>>{
           {"*/*", "application/json"},
           {"application/*, text/*", "Application/JSON; charset=utf-8"},
           {"text/event-stream;q=0.5, application/json;q=0.9", "application/json"}}) {
    http::Request r = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    r.headers.set("accept", accept);
    r.headers.set("content-type", content_type);
    auto response = send(std::move(r));
    EXPECT_EQ(response.status, 200u) << accept << " | " << content_type;
    // Each stream is drained so it ends before the next request is sent.
    drain(response);
  }
}

class SlowTransportTest : public TransportTest {
 protected:
  SlowTransportTest() : TransportTest(std::chrono::milliseconds(20)) {}
};

TEST_F(SlowTransportTest, KeepAliveCommentsWhileTheToolRuns) {
  // With a 20 ms keep-alive this tool call lasts long enough for at least one ":\n\n" comment
  // before its answer. Every chunk except the last must be such a comment, and the last must carry
  // the tool's text.
  auto response = send(post(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"page_navigate","arguments":{"browser_id":"b","page_id":"p","url":"200"}}})"));
  auto chunks = drain(response);
  ASSERT_GE(chunks.size(), 2u);
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], ":\n\n");
  EXPECT_NE(chunks.back().find(R"("text":"waited")"), std::string::npos) << chunks.back();
}

TEST_F(SlowTransportTest, CancellationEndsOpenStreamsAndRefusesNewRequests) {
  auto response = send(post(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"page_navigate","arguments":{"browser_id":"b","page_id":"p","url":"100"}}})"));
  // The token is cancelled while the tool is still running. The open stream then ends with
  // keep-alive comments only, never the answer, and a new request gets 503.
  token_.cancel();
  for (const auto& chunk : drain(response)) EXPECT_EQ(chunk, ":\n\n");
  auto refused = send(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  EXPECT_EQ(refused.status, 503u);
  // io_context::run returns at once after an earlier run has ended unless restart is called first.
  // This run lets the still-pending tool call finish.
  io_.restart();
  io_.run();  // let the cancelled tool finish
  // Only the first request made a handler; the 503 refusal made none.
  EXPECT_EQ(handlers_made_, 1);
}

}  // namespace
}  // namespace dalu::mcp
