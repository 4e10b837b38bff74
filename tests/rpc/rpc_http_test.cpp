// The JSON-RPC endpoint, the OpenRPC routes, the session and activity views and large answers,
// black-box against the built service over both listeners.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/harness.hpp"

namespace dalu::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Headers = std::vector<std::pair<std::string, std::string>>;

// 2 MiB, or 2,097,152 bytes, is taken as the largest request body accepted. A body of exactly
// kLimit gets 200 and one byte more gets 413.
constexpr std::size_t kLimit = 2 * 1024 * 1024;
// How long a test waits for an answer: the service's own limits (launch, navigation) end every
// call well before; a loaded machine may still take many seconds.
constexpr std::chrono::seconds kAnswerWait{120};

// One request on a new connection.
HttpResponse ask(const Endpoint& at, const std::string& method, const std::string& target, const Headers& headers = {},
                 const std::string& body = "") {
  // Each call uses a new connection, so no keep-alive state carries between requests. A failed
  // connect or send yields a default HttpResponse that the caller's checks then reject.
  Connection c(at, kAnswerWait);
  if (!c.connected() || !c.send(build_request(method, target, headers, body))) return {};
  // A reply to HEAD carries headers but no body, so the reader is told which kind of request it
  // is.
  return c.read_response(method == "HEAD");
}
// Every refusal, whatever its status, must carry this content type.
const std::string kPlain = "text/plain; charset=utf-8";
const Headers kJson = {{"Content-Type", "application/json"}};

// One service for the whole program: starting Chromium-capable services per test costs seconds.
class RpcHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() hands ownership to the static pointer, which TearDownTestSuite deletes. The
    // message checks for null before calling err().
    service_ = Service::start().release();
    ASSERT_TRUE(service_ && service_->running()) << (service_ ? service_->err() : "");
  }
  static void TearDownTestSuite() {
    // The service must stop with status 0. Resetting the pointer after delete keeps a second
    // teardown from freeing it twice.
    if (service_) EXPECT_EQ(service_->stop(), 0);
    delete service_;
    service_ = nullptr;
  }

  static HttpResponse post(const Endpoint& at, const std::string& body, const Headers& headers = kJson) {
    return ask(at, "POST", "/rpc", headers, body);
  }
  // A call over the given listener; returns the parsed response body.
  static json call(const Endpoint& at, const std::string& method, const json& params = nullptr) {
    // The request always has id 1. params is added only when given, so the default null omits the
    // member rather than sending "params":null.
    json request{{"jsonrpc", "2.0"}, {"method", method}, {"id", 1}};
    if (!params.is_null()) request["params"] = params;
    auto r = rpc_retrying_launch(at, request.dump(), 3, kAnswerWait);
    EXPECT_EQ(r.status, 200) << r.body;
    // Parsing with exceptions off turns a non-JSON body into a discarded value. Later index checks
    // then fail instead of throwing.
    return json::parse(r.body, nullptr, false);
  }

  static Service* service_;
};
Service* RpcHttp::service_ = nullptr;

// One malformed request and what it must get back. When prefix is set, only the start of the body
// is compared, for parser messages whose tail may vary.
struct Refusal {
  std::string what;
  Headers headers;
  std::string body;
  int status;
  std::string text;  // the whole body, or its beginning when `prefix`
  bool prefix = false;
};

TEST_F(RpcHttp, RefusalsArePlainText) {
  const std::string k415 = "Expected request with `Content-Type: application/json`";
  const std::string k400 = "Failed to parse the request body as JSON: ";
  const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
  const std::string ok = R"({"jsonrpc":"2.0","method":"rpc.health","id":1})";
  const std::vector<Refusal> cases = {
      {"no content type", {}, ok, 415, k415},
      {"text/plain", {{"Content-Type", "text/plain"}}, ok, 415, k415},
      {"json-seq", {{"Content-Type", "application/json-seq"}}, ok, 415, k415},
      {"empty body", {{"Content-Type", "application/json"}, {"Content-Length", "0"}}, "", 400, k400, true},
      {"malformed", kJson, "{\"jsonrpc\":", 400, k400 + "parse error at line 1, column 12", true},
      {"trailing garbage", kJson, ok + "x", 400, k400, true},
      {"invalid UTF-8", kJson, "{\"jsonrpc\":\"2.0\",\"method\":\"\xc3\x28\"}", 400, k400, true},
      {"too deep", kJson, std::string(200, '[') + std::string(200, ']'), 400, k400 + "recursion limit exceeded at line 1 column 129"},
      {"not a request", kJson, "{}", 422, k422 + "missing field `jsonrpc` at line 1 column 2"},
      {"jsonrpc number", kJson, R"({"jsonrpc":2,"method":"rpc.health"})", 422, k422, true},
      {"method twice", kJson, R"({"jsonrpc":"2.0","method":"a","method":"b"})", 422, k422 + "duplicate field `method`", true},
      {"batch", kJson, "[" + ok + "]", 422, k422 + "invalid type: object, expected a string", true},
      {"short array", kJson, R"(["2.0","rpc.health"])", 422, k422 + "invalid length 2", true},
  };
  // Every case runs over both listeners, so TCP and the unix socket must refuse alike.
  for (const auto& at : {service_->tcp(), service_->unix_socket()}) {
    for (const Refusal& c : cases) {
      std::string request = build_request("POST", "/rpc", c.headers, c.body);
      // A new connection per case, because a refusal may close the one it arrived on.
      Connection conn(at, kAnswerWait);
      ASSERT_TRUE(conn.send(request)) << c.what;
      HttpResponse r = conn.read_response();
      EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
      EXPECT_EQ(r.header("content-type"), kPlain) << c.what;
      if (c.prefix) {
        EXPECT_THAT(r.body, StartsWith(c.text)) << c.what;
      } else {
        EXPECT_EQ(r.body, c.text) << c.what;
      }
    }
  }
}

TEST_F(RpcHttp, UnreadableBodyIsRefused400AndTheConnectionCloses) {
  Connection conn(service_->tcp(), kAnswerWait);
  // "zz" is not a hexadecimal chunk size, so the body cannot be read. The refusal is 400 rather
  // than a JSON parse error.
  ASSERT_TRUE(conn.send("POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"));
  auto r = conn.read_response();
  EXPECT_EQ(r.status, 400);
  // rfind with position 0 tests only whether the body begins with the text.
  EXPECT_EQ(r.body.rfind("Failed to buffer the request body: ", 0), 0u) << r.body;
  EXPECT_EQ(r.header("content-type"), kPlain);
}

TEST_F(RpcHttp, BodyLimitFromContentLengthAndChunks) {
  const std::string k413 = "Failed to buffer the request body: length limit exceeded";
  const std::string request = R"({"jsonrpc":"2.0","method":"rpc.health","id":1})";
  // Trailing spaces are still valid JSON, so the body is exactly kLimit bytes and only its size
  // differs from a normal call.
  const std::string exact = request + std::string(kLimit - request.size(), ' ');

  auto at_limit = post(service_->tcp(), exact);
  EXPECT_EQ(at_limit.status, 200);

  // Judged from the header alone: the body is never sent.
  {
    Connection conn(service_->tcp(), kAnswerWait);
    ASSERT_TRUE(conn.send("POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n"));
    auto r = conn.read_response();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, k413);
    EXPECT_EQ(r.header("content-type"), kPlain);
  }
  // The content type is judged first: an oversized body that is not JSON is refused 415.
  {
    Connection conn(service_->tcp(), kAnswerWait);
    ASSERT_TRUE(conn.send("POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
                          "Content-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n"));
    auto r = conn.read_response();
    EXPECT_EQ(r.status, 415);
    EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
  }
  // A chunked body is counted as it arrives.
  for (std::size_t total : {kLimit, kLimit + 1}) {
    std::string body = request + std::string(total - request.size(), ' ');
    std::string raw = "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n";
    // The body is split into 64 KiB chunks, each preceded by its size in hexadecimal. For
    // 2,097,152 bytes that is 32 chunks of "10000". For one byte more, a final chunk of size "1"
    // follows.
    for (std::size_t at = 0; at < body.size(); at += 65536) {
      std::string piece = body.substr(at, 65536);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      raw += size + piece + "\r\n";
    }
    raw += "0\r\n\r\n";
    Connection conn(service_->unix_socket(), kAnswerWait);
    conn.send(raw);  // the service may stop reading once the limit is passed
    auto r = conn.read_response();
    EXPECT_EQ(r.status, total == kLimit ? 200 : 413) << total;
    if (total > kLimit) EXPECT_EQ(r.body, k413);
  }
}

TEST_F(RpcHttp, EnvelopeBytesAndMediaTypes) {
  const std::string health = R"({"service":"dalu_browser","status":"ok","version":"0.1.0"})";
  struct Case {
    std::string content_type;
    std::string body;
    std::string answer;
  };
  // Each answer must echo the request's id whatever its type: a string, an object from the array
  // form, or a 30-digit number written back digit for digit. Media types match case-insensitively
  // and a +json suffix is accepted. jsonrpc "1.0" and extra members are accepted too. With no id
  // the answer carries "id":null. Error codes are -32601 for an unknown method, where names are
  // case-sensitive, -32602 for a missing parameter, and -32000 for an unknown browser. Destroying
  // an unknown browser still answers ok.
  const std::vector<Case> cases = {
      {"application/json", R"({"jsonrpc":"2.0","method":"rpc.health","id":7})",
       R"({"jsonrpc":"2.0","result":)" + health + R"(,"id":7})"},
      {"application/json; charset=utf-8", R"({"id":"x","params":null,"method":"rpc.health","jsonrpc":"1.0","extra":[1]})",
       R"({"jsonrpc":"2.0","result":)" + health + R"(,"id":"x"})"},
      {"APPLICATION/JSON", R"(["2.0","rpc.health",{"a": [1, 2]},null])",
       R"({"jsonrpc":"2.0","result":)" + health + R"(,"id":{"a":[1,2]}})"},
      {"application/vnd.api+json", R"({"jsonrpc":"2.0","method":"rpc.health","id":123456789012345678901234567890})",
       R"({"jsonrpc":"2.0","result":)" + health + R"(,"id":123456789012345678901234567890})"},
      {"application/json", R"({"jsonrpc":"2.0","method":"Rpc.health"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: Rpc.health"},"id":null})"},
      {"application/json", R"({"jsonrpc":"2.0","method":"page_close","params":{"browser_id":"b"},"id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"missing page_id"},"id":2})"},
      {"application/json", R"({"jsonrpc":"2.0","method":"page_close","params":{"browser_id":"b","page_id":"p"},"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Browser not found: b"},"id":3})"},
      {"application/json", R"({"jsonrpc":"2.0","method":"browser_destroy","params":{"browser_id":"b"},"id":7})",
       R"({"jsonrpc":"2.0","result":{"ok":true},"id":7})"},
  };
  for (const Case& c : cases) {
    auto r = post(service_->tcp(), c.body, {{"Content-Type", c.content_type}});
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // Several calls on one keep-alive connection.
  Connection conn(service_->unix_socket(), kAnswerWait);
  // Three requests on one connection. Each answer must carry its own request's id, so answers come
  // back in request order.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn.send(build_request("POST", "/rpc", kJson, R"({"jsonrpc":"2.0","method":"browser_list","id":)" +
                                                                     std::to_string(i) + "}")));
    EXPECT_EQ(conn.read_response().body,
              R"({"jsonrpc":"2.0","result":{"browsers":[],"count":0,"max":50},"id":)" + std::to_string(i) + "}");
  }
}

TEST_F(RpcHttp, OpenRpcDocumentOnThreeRoads) {
  // The document is served at /openrpc.json and at /mcp/openrpc on both listeners, and also
  // through rpc.discover. All of them must match byte for byte.
  auto file = ask(service_->tcp(), "GET", "/openrpc.json");
  auto mcp = ask(service_->unix_socket(), "GET", "/mcp/openrpc");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header("content-type"), "application/json");
  EXPECT_EQ(mcp.status, 200);
  EXPECT_EQ(mcp.body, file.body);
  EXPECT_EQ(ask(service_->tcp(), "GET", "/mcp/openrpc").body, mcp.body);
  json doc = json::parse(file.body, nullptr, false);
  ASSERT_TRUE(doc.is_object());
  // Re-dumping the parsed document reproduces the body only when the body is compact with keys in
  // ascending order.
  EXPECT_EQ(doc.dump(), file.body);  // compact, keys ascending
  EXPECT_EQ(call(service_->tcp(), "rpc.discover")["result"], doc);

  // Each route refuses the method it does not serve with 405.
  EXPECT_EQ(ask(service_->tcp(), "GET", "/rpc").status, 405);
  EXPECT_EQ(ask(service_->tcp(), "POST", "/mcp/openrpc", kJson, "{}").status, 405);
}

TEST_F(RpcHttp, SessionsAndActivityViewsOnBothListeners) {
  const auto tcp = service_->tcp();
  const auto unix_socket = service_->unix_socket();
  // The view as the TCP listener serves it, checked to be the same on the unix socket.
  auto view = [&](const std::string& path) {
    auto r = ask(tcp, "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("content-type"), "application/json") << path;
    EXPECT_EQ(ask(unix_socket, "GET", path).body, r.body) << path;
    return r.body;
  };

  // The raw body's member order here is sessions, count, max, which is not alphabetical. The
  // JSON-RPC result at the later comparison is compared as parsed json, where order does not
  // matter.
  EXPECT_EQ(view("/api/sessions"), R"({"sessions":[],"count":0,"max":50})");
  EXPECT_EQ(view("/api/activity"), "[]");

  // The browser is created over the unix socket and its page over TCP. The views show both, so the
  // listeners share one set of sessions.
  json created = call(unix_socket, "browser_create");
  ASSERT_TRUE(created.contains("result")) << created;
  const std::string id = created["result"]["browser_id"];
  EXPECT_EQ(view("/api/sessions"), R"({"sessions":[{"browser_id":")" + id + R"(","pages":[]}],"count":1,"max":50})");

  const std::string url = "data:text/html,<p>hi</p>";
  json page = call(tcp, "page_create", {{"browser_id", id}, {"url", url}});
  ASSERT_TRUE(page.contains("result")) << page;
  const std::string page_id = page["result"]["page_id"];
  EXPECT_EQ(view("/api/sessions"), R"({"sessions":[{"browser_id":")" + id + R"(","pages":[{"page_id":")" +
                                                    page_id + R"(","url":")" + url + R"("}]}],"count":1,"max":50})");
  EXPECT_EQ(call(tcp, "browser_list_sessions")["result"],
            json({{"count", 1}, {"max", 50}, {"sessions", {{{"browser_id", id}, {"pages", {{{"page_id", page_id}, {"url", url}}}}}}}}));

  // Only the MCP tools write the log: nothing here is recorded.
  EXPECT_EQ(view("/api/activity"), "[]");
  EXPECT_EQ(view("/api/activity/" + id), "[]");
  EXPECT_EQ(view("/api/activity/no-such-browser"), "[]");
  EXPECT_EQ(call(tcp, "browser_get_session_activity", {{"browser_id", id}})["result"], json::array());

  EXPECT_EQ(call(unix_socket, "browser_destroy", {{"browser_id", id}})["result"], json({{"ok", true}}));
  // After the destroy the sessions view is empty again, leaving the shared service as the other
  // tests expect it.
  EXPECT_EQ(view("/api/sessions"), R"({"sessions":[],"count":0,"max":50})");
}

TEST_F(RpcHttp, LargeAnswersLeaveWhole) {
  json created = call(service_->tcp(), "browser_create", {{"viewport_width", 640}, {"viewport_height", 480}});
  ASSERT_TRUE(created.contains("result")) << created;
  const std::string id = created["result"]["browser_id"];
  json page = call(service_->tcp(), "page_create", {{"browser_id", id}});
  ASSERT_TRUE(page.contains("result")) << page;
  const json ids{{"browser_id", id}, {"page_id", page["result"]["page_id"]}};

  // A script result twice the size of the largest request, over each listener. Building it and
  // bringing it over the browser's pipe is the browser's work, which on a loaded machine may run
  // past the service's command limit: such a call is made again. Tens of megabytes through the
  // browser's pipe are the DevTools client's tests.
  constexpr std::size_t kLarge = 2 * kLimit;
  for (const auto& at : {service_->tcp(), service_->unix_socket()}) {
    json params = ids;
    // 'x'.repeat(kLarge) yields 4,194,304 characters, twice the largest accepted request.
    params["expression"] = "'x'.repeat(" + std::to_string(kLarge) + ")";
    json request{{"jsonrpc", "2.0"}, {"method", "js_execute"}, {"id", 1}, {"params", params}};
    json answer;
    // Up to three attempts. The loop stops on any answer except an error containing "Request timed
    // out.", so other errors reach the assertion below and fail there.
    for (int tries = 0; tries < 3; ++tries) {
      Connection connection(at, kAnswerWait);
      ASSERT_TRUE(connection.send(build_request("POST", "/rpc", kJson, request.dump())));
      const HttpResponse r = connection.read_response();
      ASSERT_EQ(r.status, 200);
      answer = json::parse(r.body, nullptr, false);
      if (!answer.contains("error") || r.body.find("Request timed out.") == std::string::npos) break;
    }
    // The dump is cut to 300 characters so a failure message does not carry megabytes.
    ASSERT_TRUE(answer.contains("result")) << answer.dump().substr(0, 300);
    // get_ref throws when the result is not a string, so a wrong type stops the test.
    EXPECT_EQ(answer["result"]["result"].get_ref<const std::string&>().size(), kLarge);
  }
  // A viewport screenshot arrives inline as the browser's Base64.
  json shot = call(service_->tcp(), "page_screenshot", ids);
  ASSERT_TRUE(shot.contains("result")) << shot.dump().substr(0, 300);
  // Only the data-URI prefix and the start of the Base64 are checked, not the image itself.
  EXPECT_THAT(shot["result"]["data"].get<std::string>(), StartsWith("data:image/png;base64,iVBORw0KGgo"));
  // The browser is destroyed so the shared service ends this test with no sessions.
  EXPECT_EQ(call(service_->tcp(), "browser_destroy", {{"browser_id", id}})["result"], json({{"ok", true}}));
}

}  // namespace
}  // namespace dalu::test
