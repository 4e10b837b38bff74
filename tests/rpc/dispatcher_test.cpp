// The dispatcher: method matching, the "missing" rule, the error texts, and the service, browser,
// session, page, capture and script methods against real Chromium.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/activity.hpp"
#include "browser/pool.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/envelope.hpp"
#include "rpc/methods.hpp"
#include "rpc/openrpc.hpp"
#include "support/launch_limit.hpp"
#include "support/noise_page.hpp"
#include "support/page_server.hpp"
#include "support/temp_env.hpp"

namespace dalu::rpc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::StartsWith;

class Dispatcher : public ::testing::Test {
 protected:
  // Every test starts with room for 50 browsers, the "max" that browser_list and
  // browser_list_sessions report. SmallPool overrides this with 1.
  void SetUp() override { start(50); }

  void start(std::size_t max_browsers) {
    browser::PoolConfig config;
    config.max_browsers = max_browsers;
    config.launch_timeout = dalu::testing::kLaunchLimit;
    // The pool works on io_, which runs on thread_. Calls from the test thread therefore go
    // through co_spawn and wait on a promise for the result.
    state_.pool = browser::BrowserPool::create(io_.get_executor(), config);
    state_.activity_log = std::make_shared<browser::ActivityLog>(100);
  }

  void TearDown() override {
    std::promise<void> done;
    // destroy_all is a coroutine on io_, so it has to run while thread_ is still running io_. The
    // test thread blocks on the promise until it ends.
    asio::co_spawn(io_, state_.pool->destroy_all(), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    // Resetting state_ drops the fixture's pool and log before the guard is released.
    state_ = {};
    // Resetting the guard lets io_.run return once its remaining work is done. thread_ must be
    // joined here, because destroying a joinable std::thread terminates the program.
    guard_.reset();
    thread_.join();
  }

  // One call through the dispatcher, given as the request body; returns the response's wire text.
  std::string wire(const std::string& body) {
    // read_request does the envelope check. A body it turns away yields that HTTP answer's text
    // prefixed with "refused: ", which is not JSON.
    auto read = read_request(body);
    if (!std::holds_alternative<JsonRpcRequest>(read)) return "refused: " + std::get<HttpAnswer>(read).body;
    std::promise<std::string> done;
    // The handler runs on io_'s thread while the test thread blocks on the future, so wire must
    // never be called from io_'s own thread.
    asio::co_spawn(io_, rpc_handler(state_, std::get<JsonRpcRequest>(std::move(read))),
                   [&](std::exception_ptr e, JsonRpcResponse r) {
                     // An exception that escapes the handler becomes the text "exception" instead
                     // of a response.
                     done.set_value(e ? std::string("exception") : r.to_wire());
                   });
    return done.get_future().get();
  }

  // Always sends id 1 and leaves params out entirely when null. json::parse throws on the
  // "refused: " and "exception" texts, which fails the test.
  json call(const std::string& method, const json& params = nullptr) {
    json request{{"jsonrpc", "2.0"}, {"method", method}, {"id", 1}};
    if (!params.is_null()) request["params"] = params;
    return json::parse(wire(request.dump()));
  }

  json result(const std::string& method, const json& params = nullptr) {
    json r = call(method, params);
    // EXPECT rather than ASSERT, so a missing result is reported and a null json is returned for
    // the caller's own checks.
    EXPECT_TRUE(r.contains("result")) << method << " " << params << " -> " << r;
    return r.value("result", json());
  }

  std::string failure(const std::string& method, const json& params = nullptr) {
    json r = call(method, params);
    // Only -32000 failures pass this check; a parameter error (-32602) shows up here as a
    // mismatch.
    EXPECT_EQ(r.value(json::json_pointer("/error/code"), 0), kServerError) << r;
    return r.value(json::json_pointer("/error/message"), std::string());
  }

  // Profile directories and the pool's start-up sweep stay inside a private TMPDIR, away from
  // the browsers of other test programs running at the same time.
  dalu::testing::TempTmpdir tmp_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  // Declared after guard_, so io_ already has work when run starts and the thread does not return
  // at once.
  std::thread thread_{[this] { io_.run(); }};
  // state_ holds the pool and activity log that rpc_handler works on.
  front::AppState state_;
};

TEST_F(Dispatcher, RefusesUnknownMethodsAndMissingParameters) {
  struct Case {
    std::string body;
    std::string answer;
  };
  // Method names match exactly: case and surrounding spaces count, and the name is quoted back as
  // sent. A missing, misnamed or non-string parameter reads as "missing <name>", and so does any
  // parameter when params is an array. A request without an id is still answered, with id null.
  // Version "1.0" and an array body are still served, and the array's 5 is echoed as the id.
  // Destroying an unknown browser succeeds, while page_create and page_close on one fail with
  // -32000 quoting the id, leading space included.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"nope","id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: nope"},"id":1})"},
      {R"({"jsonrpc":"2.0","method":"PAGE_URL"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: PAGE_URL"},"id":null})"},
      {R"({"jsonrpc":"2.0","method":" rpc.health","id":"a"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found:  rpc.health"},"id":"a"})"},
      {R"({"jsonrpc":"2.0","method":"rpc.health ","id":{"x":[1]}})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: rpc.health "},"id":{"x":[1]}})"},
      {R"({"jsonrpc":"2.0","method":"browser_destroy","id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"missing browser_id"},"id":2})"},
      {R"({"jsonrpc":"2.0","method":"browser_destroy","params":{"browser_id":5},"id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"missing browser_id"},"id":2})"},
      {R"({"jsonrpc":"2.0","method":"browser_get_session_activity","params":["x"],"id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"missing browser_id"},"id":2})"},
      {R"({"jsonrpc":"2.0","method":"page_close","params":{"page_id":"p"},"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"missing browser_id"},"id":3})"},
      {R"({"jsonrpc":"2.0","method":"page_close","params":{"browser_id":"unknown"},"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"missing page_id"},"id":3})"},
      {R"({"jsonrpc":"2.0","method":"page_create","params":{"Browser_id":"b"},"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"missing browser_id"},"id":3})"},
      // "-0" is a floating-point number, which no integer parameter takes (an id is echoed as sent).
      {R"({"jsonrpc":"2.0","method":"viewport_set","params":{"browser_id":"b","page_id":"p","width":-0,"height":1},"id":-0})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"missing width"},"id":-0})"},
      {R"({"jsonrpc":"2.0","method":"viewport_set_mobile","params":{"browser_id":"b","page_id":"p","width":1,"height":-0}})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"missing height"},"id":null})"},
      {R"({"jsonrpc":"1.0","method":"rpc.health","params":["a","b"],"id":4})",
       R"({"jsonrpc":"2.0","result":{"service":"dalu_browser","status":"ok","version":"0.1.0"},"id":4})"},
      {R"(["2.0","rpc.health",5,null])",
       R"({"jsonrpc":"2.0","result":{"service":"dalu_browser","status":"ok","version":"0.1.0"},"id":5})"},
      {R"({"jsonrpc":"2.0","method":"browser_destroy","params":{"browser_id":"never-registered"},"id":6})",
       R"({"jsonrpc":"2.0","result":{"ok":true},"id":6})"},
      {R"({"jsonrpc":"2.0","method":"page_create","params":{"browser_id":"B","url":"http://x"},"id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Browser not found: B"},"id":7})"},
      {R"({"jsonrpc":"2.0","method":"page_close","params":{"browser_id":" B","page_id":"P"},"id":8})",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Browser not found:  B"},"id":8})"},
      {R"({"jsonrpc":"2.0","method":"browser_list","id":9})",
       R"({"jsonrpc":"2.0","result":{"browsers":[],"count":0,"max":50},"id":9})"},
      {R"({"jsonrpc":"2.0","method":"browser_list_sessions","id":9})",
       R"({"jsonrpc":"2.0","result":{"count":0,"max":50,"sessions":[]},"id":9})"},
      {R"({"jsonrpc":"2.0","method":"browser_get_activity","id":9})", R"({"jsonrpc":"2.0","result":[],"id":9})"},
  };
  // The whole wire text is compared, so the key order inside results and the place of "id" after
  // result or error are checked as well.
  for (const Case& c : cases) EXPECT_EQ(wire(c.body), c.answer) << c.body;
}

// Every method the document names has an arm: on an unknown browser each answers with its own
// refusal or failure, never "Method not found".
TEST_F(Dispatcher, EveryMethodOfTheTableIsServed) {
  // The count pins the table's size, so adding or removing a method means changing this number.
  ASSERT_EQ(method_table().size(), 49u);
  const json ids{{"browser_id", "unknown"}, {"page_id", "unknown"}};
  for (const MethodSpec& m : method_table()) {
    if (m.name == "browser_create") continue;  // would launch a browser
    json params = ids;
    for (const ParamSpec& p : m.params) {
      // Each required parameter other than the two ids gets a value of its reader's kind: "x" for
      // text, 1 otherwise. That way each arm is reached with its required parameters present.
      if (params.contains(p.name) || !p.required) continue;
      params[std::string(p.name)] = p.reader == ParamReader::text ? json("x") : json(1);
    }
    const json r = call(std::string(m.name), params);
    // Any other error, or a result, passes; only -32601 would mean the method has no arm.
    EXPECT_NE(r.value(json::json_pointer("/error/code"), 0), -32601) << m.name << " " << r;
  }
}

// rpc.discover returns exactly the value openrpc_doc builds.
TEST_F(Dispatcher, DiscoverAnswersTheDocument) { EXPECT_EQ(result("rpc.discover"), openrpc_doc()); }

TEST_F(Dispatcher, ActivityIsReadNotWritten) {
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  // The log gets three entries: two for a and one for "other". The second and third have no page
  // id.
  state_.activity_log->log(a, "p1", "page_navigate", "url=http://127.0.0.1/");
  state_.activity_log->log("other", std::nullopt, "element_click", "selector=#b");
  state_.activity_log->log(a, std::nullopt, "element_type", "selector=#t");

  json all = result("browser_get_activity");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["command"], "page_navigate");
  // An entry logged without a page id has no page_id key at all, rather than a null.
  EXPECT_FALSE(all[1].contains("page_id"));
  // Keys ascending inside the result.
  std::string text = wire(R"({"jsonrpc":"2.0","method":"browser_get_activity"})");
  // args_summary sorts before browser_id, and browser_id before command, so this prefix proves the
  // keys come out in ascending order.
  EXPECT_THAT(text, StartsWith(R"({"jsonrpc":"2.0","result":[{"args_summary":"url=http://127.0.0.1/","browser_id":")" + a +
                               R"(","command":"page_navigate","page_id":"p1","timestamp":")"));

  json mine = result("browser_get_session_activity", {{"browser_id", a}});
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[1]["command"], "element_type");
  // The filter is an exact match: upper case, a leading space and an unrelated id each give an
  // empty array, not an error.
  for (const char* other : {"AAAAAAAA-0000-4000-8000-000000000001", " aaaaaaaa-0000-4000-8000-000000000001", "x"}) {
    EXPECT_EQ(result("browser_get_session_activity", {{"browser_id", other}}), json::array()) << other;
  }
  // Calls through this interface leave the log as it was.
  EXPECT_EQ(state_.activity_log->entries().size(), 3u);
}

TEST_F(Dispatcher, BrowsersAndPagesInRealChromium) {
  // Odd values do not stop creation: headless given as the string "false", a float width, a
  // negative height. The result holds nothing but browser_id, a version-4 UUID in lower-case hex.
  json created = result("browser_create", {{"headless", "false"}, {"viewport_width", 1280.0}, {"viewport_height", -1}});
  ASSERT_TRUE(created.contains("browser_id")) << created;
  const std::string id = created["browser_id"];
  EXPECT_EQ(created, json({{"browser_id", id}}));
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));

  // Both listings show the new browser. It has no pages yet, so pages is an empty array.
  EXPECT_EQ(result("browser_list"), json({{"browsers", {id}}, {"count", 1}, {"max", 50}}));
  EXPECT_EQ(result("browser_list_sessions"),
            json({{"count", 1}, {"max", 50}, {"sessions", {{{"browser_id", id}, {"pages", json::array()}}}}}));

  // A page with a URL, and one whose url is not a string (so it stays blank).
  const std::string url = "data:text/html,<title>t</title>";
  json page = result("page_create", {{"browser_id", id}, {"url", url}});
  ASSERT_TRUE(page.contains("page_id")) << page;
  EXPECT_EQ(page["browser_id"], id);
  // A url of 5 is not a string, so the page is created without navigating and is listed as
  // about:blank.
  json blank = result("page_create", {{"browser_id", id}, {"url", 5}});
  ASSERT_TRUE(blank.contains("page_id")) << blank;

  json sessions = result("browser_list_sessions");
  ASSERT_EQ(sessions["sessions"].size(), 1u);
  std::map<std::string, json> urls;
  // Pages are keyed by page_id so the check does not depend on listing order.
  for (const json& p : sessions["sessions"][0]["pages"]) urls[p["page_id"]] = p["url"];
  EXPECT_EQ(urls, (std::map<std::string, json>{{page["page_id"], url}, {blank["page_id"], "about:blank"}}));

  // The page look-up the page methods share.
  EXPECT_TRUE(find_page(state_, id, page["page_id"].get<std::string>()).has_value());
  // find_page needs both ids to match; the right page id under a wrong browser id is not found.
  EXPECT_FALSE(find_page(state_, id, "nope").has_value());
  EXPECT_FALSE(find_page(state_, "nope", page["page_id"].get<std::string>()).has_value());
  EXPECT_EQ(page_not_found("b", "p"), "Not found: b/p");

  // Closing is idempotent: a second close of the same page also answers ok, and one page remains.
  EXPECT_EQ(result("page_close", {{"browser_id", id}, {"page_id", page["page_id"]}}), json({{"ok", true}}));
  EXPECT_EQ(result("page_close", {{"browser_id", id}, {"page_id", page["page_id"]}}), json({{"ok", true}}));
  EXPECT_EQ(result("browser_list_sessions")["sessions"][0]["pages"].size(), 1u);

  // A navigation that fails leaves no registered page.
  EXPECT_THAT(failure("page_create", {{"browser_id", id}, {"url", "http://127.0.0.1:1/"}}), StartsWith("Navigation error: "));
  // Still one page, the blank one, after the failed create.
  EXPECT_EQ(result("browser_list_sessions")["sessions"][0]["pages"].size(), 1u);

  EXPECT_EQ(result("browser_destroy", {{"browser_id", id}}), json({{"ok", true}}));
  // Destroying an already destroyed browser also answers ok.
  EXPECT_EQ(result("browser_destroy", {{"browser_id", id}}), json({{"ok", true}}));
  EXPECT_EQ(result("browser_list"), json({{"browsers", json::array()}, {"count", 0}, {"max", 50}}));
  // Once the browser is destroyed, page_create reports it as not found and quotes its id.
  EXPECT_EQ(failure("page_create", {{"browser_id", id}}), "Browser not found: " + id);
}

TEST_F(Dispatcher, SessionsShowNullForAPageWhoseUrlCannotBeRead) {
  json created = result("browser_create");
  ASSERT_TRUE(created.contains("browser_id")) << created;
  const std::string id = created["browser_id"];
  json page = result("page_create", {{"browser_id", id}});
  ASSERT_TRUE(page.contains("page_id")) << page;

  // The browser dies under the service: its pages stay listed, their URLs cannot be read.
  auto instance = state_.pool->get_browser(id);
  ASSERT_TRUE(instance);
  ASSERT_GT(instance->pid(), 0);
  ::kill(instance->pid(), SIGKILL);
  instance.reset();
  const json expected = {{"count", 1}, {"max", 50},
                         {"sessions", {{{"browser_id", id}, {"pages", {{{"page_id", page["page_id"]}, {"url", nullptr}}}}}}}};
  json sessions;
  // The death is noticed asynchronously, so the listing is polled up to 600 times at 50 ms, about
  // 30 seconds. It ends when the page shows with a null url; the dead browser stays listed until
  // destroyed.
  for (int i = 0; i < 600 && sessions != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sessions = result("browser_list_sessions");
  }
  EXPECT_EQ(sessions, expected);
  // Destroying a browser whose process is already gone still answers ok.
  EXPECT_EQ(result("browser_destroy", {{"browser_id", id}}), json({{"ok", true}}));
}

// The cookie, viewport, capture, idle and accessibility methods: results under their keys,
// parameter defaults and the "missing" rule, failures as -32000 with the core error's text.
TEST_F(Dispatcher, PageStateMethods) {
  // The page has a viewport meta tag and a single link with id l, which the accessibility rows
  // expect.
  dalu::testing::PageServer pages;
  pages.set("/", "<!doctype html><html><head><meta name=viewport content='width=device-width'></head>"
                 "<body><a href='/x' id=l>Link</a></body></html>");
  const std::string id = result("browser_create")["browser_id"];
  const std::string page_id = result("page_create", {{"browser_id", id}, {"url", pages.url("/")}})["page_id"];
  // Evaluates an expression in the live page on io_ and blocks until it finishes. A failed
  // evaluation becomes the string "failed", which differs from every expected value.
  auto in_page = [&](const std::string& expression) {
    auto page = state_.pool->get_browser(id)->get_page(page_id);
    std::promise<json> done;
    asio::co_spawn(io_, page->execute(expression), [&](std::exception_ptr, browser::Result<json> r) {
      done.set_value(r ? *r : json("failed"));
    });
    return done.get_future().get();
  };
  // The shared {"ok": true} result of the setter rows.
  const json ok = {{"ok", true}};
  // Rows whose code is 0 compare the result; the others compare the whole error object.
  struct Case {
    std::string method;
    json params;                         // besides the two ids
    json answer;                         // the result, or the error message when code is set
    int code = 0;
    std::string check_in_page = "";      // then evaluated in the page...
    json in_page_value = nullptr;        // ...giving this
  };
  // Rows run in order on one page, so each cookie, console and network row depends on those above
  // it. Width "800" given as text reads as missing. 4294967297 + 799 = 4294968096 = 2^32 + 800,
  // and the page reports innerWidth 800, so only the low 32 bits of the width take effect. The
  // mobile scale factor defaults to 2, takes 3 as a number but ignores "3" as text. A scale of -1
  // fails with the browser's own text after "Page error: ".
  const std::vector<Case> cases = {
      {"viewport_set", {{"width", "800"}, {"height", 600}}, "missing width", kInvalidParams},
      {"viewport_set", {{"width", 800}}, "missing height", kInvalidParams},
      {"viewport_set", {{"width", 4294967297 + 799}, {"height", 600}}, ok, 0, "[innerWidth, devicePixelRatio]",
       {800, 1}},
      {"viewport_set_mobile", {{"width", 390}, {"height", 844}}, ok, 0, "devicePixelRatio", 2},
      {"viewport_set_mobile", {{"width", 390}, {"height", 844}, {"device_scale_factor", 3}}, ok, 0,
       "devicePixelRatio", 3},
      {"viewport_set_mobile", {{"width", 390}, {"height", 844}, {"device_scale_factor", "3"}}, ok, 0,
       "devicePixelRatio", 2},
      {"viewport_set_mobile", {{"width", 1}, {"height", 1}, {"device_scale_factor", -1}},
       "Page error: Error -32602: deviceScaleFactor must be non-negative", kServerError},
      {"cookies_get", json::object(), {{"cookies", "\"\""}}},
      {"cookies_set", {{"name", "a"}}, "missing value", kInvalidParams},
      {"cookies_set", {{"name", "a"}, {"value", "1"}, {"path", 5}}, ok},
      {"cookies_get", json::object(), {{"cookies", "\"a=1\""}}},
      {"cookies_get_all", json::object(),
       {{"cookies",
         {{{"domain", "127.0.0.1"}, {"expires", -1.0}, {"httpOnly", false}, {"name", "a"}, {"path", "/"},
           {"secure", false}, {"value", "1"}}}}}},
      {"cookies_set", {{"name", "a;b"}, {"value", "1"}}, "Page error: Error -32602: Sanitizing cookie failed",
       kServerError},
      {"cookies_delete", json::object(), "missing name", kInvalidParams},
      {"cookies_delete", {{"name", "a"}}, ok},
      {"cookies_get_all", json::object(), {{"cookies", json::array()}}},
      {"page_wait_for_network_idle", {{"idle_ms", -1}, {"timeout_ms", 0}},
       "Timeout: Timeout waiting for network idle after 0ms", kServerError},
      {"page_wait_for_network_idle", {{"idle_ms", 0}}, ok},
      {"console_messages", json::object(), {{"messages", json::array()}}},
      {"console_install", json::object(), ok, 0, "console.log('hi', [1]); 1", 1},
      {"console_clear", json::object(), ok, 0, "window.__daluConsoleMessages", json::array()},
      {"network_requests", json::object(), {{"requests", json::array()}}},
      {"network_install", json::object(), ok, 0, "typeof window.__daluNetworkRequests", "object"},
      {"network_clear", json::object(), ok},
      {"accessibility_tree", json::object(),
       {{"tree", {{{"ignored", false}, {"name", "Link"}, {"nodeId", 0}, {"role", "link"}, {"tag", "a"}}}}}},
      {"accessibility_snapshot", json::object(),
       {{"snapshot", {{{"name", "Link"}, {"role", "link"}, {"selector", "#l"}, {"tag", "a"}}}}}},
  };
  // cookies_get answers the page's cookie string as JSON text, hence "\"\"" before the set and
  // "\"a=1\"" after. The non-string path 5 falls back to "/", as cookies_get_all shows. A zero
  // timeout fails the idle wait, while idle_ms -1 is not refused.
  for (const auto& c : cases) {
    json params = c.params;
    params["browser_id"] = id;
    params["page_id"] = page_id;
    json answer = call(c.method, params);
    // Code 0 means the result is compared; otherwise code and message must match exactly.
    if (c.code == 0) {
      EXPECT_EQ(answer.value("result", json()), c.answer) << c.method << " " << c.params << " -> " << answer;
    } else {
      EXPECT_EQ(answer.value("error", json()), json({{"code", c.code}, {"message", c.answer}}))
          << c.method << " " << c.params;
    }
    // The in-page check runs after the call, so it sees that call's effect, for example
    // devicePixelRatio 3 after a scale factor of 3.
    if (!c.check_in_page.empty()) EXPECT_EQ(in_page(c.check_in_page), c.in_page_value) << c.method;
  }
  // Comparing dumped text checks that the deleted cookie leaves an empty array, not null or a
  // missing key.
  EXPECT_EQ(result("cookies_get_all", {{"browser_id", id}, {"page_id", page_id}}).dump(),
            R"({"cookies":[]})");

  // A message logged after the install comes back under "messages", keys in ascending order.
  in_page("console.warn('w', null)");
  json messages = result("console_messages", {{"browser_id", id}, {"page_id", page_id}})["messages"];
  ASSERT_EQ(messages.size(), 1u) << messages;
  EXPECT_EQ(messages[0]["level"], "warn");
  EXPECT_EQ(messages[0]["text"], "w null");
  EXPECT_TRUE(messages[0]["timestamp"].is_number_unsigned());

  for (const std::string method : {"cookies_get", "viewport_set", "console_messages", "network_requests",
                                   "page_wait_for_network_idle", "accessibility_tree"}) {
    // Width and height are passed so viewport_set gets through parameter reading. An unknown
    // browser and a known browser with an unknown page produce the same "Not found:
    // <browser>/<page>" text.
    EXPECT_EQ(failure(method, {{"browser_id", "b"}, {"page_id", "p"}, {"width", 1}, {"height", 1}}),
              "Not found: b/p")
        << method;
    EXPECT_EQ(failure(method, {{"browser_id", id}, {"page_id", "p"}, {"width", 1}, {"height", 1}}),
              "Not found: " + id + "/p")
        << method;
  }
  // None of these calls is written to the activity log.
  EXPECT_TRUE(state_.activity_log->entries().empty());
}

class SmallPool : public Dispatcher {
 protected:
  // With a pool of one browser, the second creation hits the limit.
  void SetUp() override { start(1); }
};

TEST_F(SmallPool, CreationStopsAtTheLimit) {
  // 4294967297 is 2^32 + 1 and the user agent is empty; neither stops the first creation.
  json first = result("browser_create", {{"viewport_width", 4294967297}, {"user_agent", ""}});
  ASSERT_TRUE(first.contains("browser_id")) << first;
  // The message quotes the configured maximum, 1.
  EXPECT_EQ(failure("browser_create"), "Pool error: Maximum browser limit (1) reached");
  EXPECT_EQ(result("browser_list")["count"], 1);
}

// The page, capture and script methods on a page served from a loopback server.
class PageMethods : public Dispatcher {
 protected:
  // Each test starts with one browser, one blank page and an empty directory for saved files. The
  // ids stay "" if creation failed, which ResultsAndErrorTexts asserts against.
  void SetUp() override {
    Dispatcher::SetUp();
    json created = result("browser_create");
    browser_id_ = created.value("browser_id", "");
    json page = result("page_create", {{"browser_id", browser_id_}});
    page_id_ = page.value("page_id", "");
    fs::create_directories(files_);
  }
  void TearDown() override {
    // The directory is removed before Dispatcher::TearDown destroys the pool.
    fs::remove_all(files_);
    Dispatcher::TearDown();
  }

  // Adds this fixture's two ids to extra, overwriting any ids already there.
  json on(json extra = json::object()) const {
    extra["browser_id"] = browser_id_;
    extra["page_id"] = page_id_;
    return extra;
  }

  // Polls page_url up to 1200 times at 25 ms, about 30 seconds. It returns the last URL read, so a
  // mismatch shows in the failure message.
  std::string url_becomes(const std::string& want) {
    std::string url;
    for (int i = 0; i < 1200 && (url = result("page_url", on()).value("url", "")) != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return url;
  }

  // Reads the first 8 bytes. A shorter or missing file leaves NULs in the rest, so it cannot equal
  // the PNG signature.
  static std::string file_head(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    return head;
  }

  dalu::testing::PageServer pages_;
  fs::path files_ = dalu::testing::unique_temp_path("dalu-rpc-files");
  std::string browser_id_, page_id_;
};

TEST_F(PageMethods, ResultsAndErrorTexts) {
  pages_.set("/m", "<!DOCTYPE html><html><head><title>Methods</title></head><body><p>hi</p></body></html>");
  const std::string url = pages_.url("/m");
  const std::string dir = files_.string();
  // A URL on the port closed_port returns, so navigating there is refused.
  const std::string dead = "http://127.0.0.1:" + std::to_string(dalu::testing::closed_port()) + "/";
  ASSERT_FALSE(page_id_.empty());

  // `want` is the exact result; a row with `check` tests the result with it instead; a row with
  // `error` expects that code and message (ECMAScript pattern when `pattern`).
  struct Row {
    std::string method;
    json params;
    json want;
    std::function<bool(const json&)> check = nullptr;
    int error = 0;
    std::string message = {};
    bool pattern = false;
  };
  const std::string any = "[\\s\\S]*";
  // Builds a check that the result has exactly one key, data, whose text starts with the prefix
  // (rfind at position 0 tests for a prefix).
  auto data_url = [](std::string prefix) {
    return [prefix](const json& r) {
      return r.size() == 1 && r.contains("data") && r["data"].get<std::string>().rfind(prefix, 0) == 0;
    };
  };
  const auto png = data_url("data:image/png;base64,iVBORw0KGgo");
  // Rows run in order on one page. page_url, page_title and page_content see the page the first
  // row navigated to, and the back and forward rows follow the refused navigation. full_page given
  // as the text "true" and as a boolean both yield a PNG data URL. js_evaluate answers the JSON
  // text of the value, or "undefined" for an object. js_execute returns the value itself, with
  // null for undefined. js_evaluate_async gives null unless the body returns a value.
  const std::vector<Row> rows = {
      {"page_navigate", on({{"url", url}}), {{"ok", true}}},
      {"page_url", on(), {{"url", url}}},
      {"page_title", on(), {{"title", "Methods"}}},
      {"page_content", on(), {{"content", "<!DOCTYPE html><html><head><title>Methods</title></head><body><p>hi</p></body></html>"}}},
      {"page_screenshot", on(), nullptr, png},
      {"page_screenshot", on({{"full_page", "true"}}), nullptr, png},
      {"page_screenshot", on({{"full_page", true}}), nullptr, png},
      {"page_screenshot_save", on({{"path", dir + "/shot.png"}}), {{"path", dir + "/shot.png"}}},
      {"page_screenshot_save", on({{"path", ""}}), nullptr, nullptr, kServerError, "No such file or directory (os error 2)"},
      {"page_screenshot_save", on({{"path", dir + "/missing/x.png"}}), nullptr, nullptr, kServerError,
       "No such file or directory (os error 2)"},
      {"page_screenshot_save", on({{"path", dir}}), nullptr, nullptr, kServerError, "Is a directory (os error 21)"},
      {"page_screenshot_save", on({{"path", dir + "/cut" + std::string(1, '\0') + "x.png"}}), nullptr, nullptr,
       kServerError, "the path holds a NUL character"},
      {"page_screenshot_save", on({{"path", 5}}), nullptr,
       [](const json& r) {
         // Given a non-string path, the save picks its own file in /tmp named dalu_browser- plus
         // digits. This check also reads the PNG signature from it.
         const std::string path = r.value("path", "");
         const bool ok = r.size() == 1 && std::regex_match(path, std::regex("/tmp/dalu_browser-[0-9]+\\.png")) &&
                         file_head(path) == std::string("\x89PNG\r\n\x1a\n", 8);
         // The file is removed before the verdict is returned, so it goes whether or not the check
         // passed.
         fs::remove(path);
         return ok;
       }},
      {"page_pdf", on(), nullptr, data_url("data:application/pdf;base64,JVBERi0")},
      {"js_evaluate", on({{"expression", "'abc'"}}), {{"result", "\"abc\""}}},
      {"js_evaluate", on({{"expression", "42"}}), {{"result", "42"}}},
      {"js_evaluate", on({{"expression", "({a: 1})"}}), {{"result", "undefined"}}},
      {"js_execute", on({{"expression", "({a: 1})"}}), {{"result", {{"a", 1}}}}},
      {"js_execute", on({{"expression", "'abc'"}}), {{"result", "abc"}}},
      {"js_execute", on({{"expression", "undefined"}}), {{"result", nullptr}}},
      {"js_execute", on({{"expression", "throw new Error('boom-5')"}}), nullptr, nullptr, kServerError,
       "JavaScript error: " + any + "boom-5" + any, true},
      {"js_evaluate_async", on({{"expression", "1 + 1"}}), {{"result", nullptr}}},
      {"js_evaluate_async", on({{"expression", "return 1 + 1"}}), {{"result", 2}}},
      {"js_evaluate_async", on({{"expression", "await new Promise(r => setTimeout(r, 100)); return 'x' // done"}}),
       {{"result", "x"}}},
      {"js_evaluate_async", on({{"expression", "await Promise.reject(new Error('nope-6'))"}}), nullptr, nullptr,
       kServerError, "JavaScript error: " + any + "nope-6" + any, true},
      {"page_navigate", on({{"url", dead}}), nullptr, nullptr, kServerError, "Navigation error: net::ERR_CONNECTION_REFUSED"},
      {"page_navigate_back", on(), {{"ok", true}}},
      {"page_navigate_forward", on(), {{"ok", true}}},
      // Parameters are read before any look-up; one text for an unknown browser or page.
      {"page_navigate", {{"browser_id", "nope"}, {"page_id", "p"}}, nullptr, nullptr, kInvalidParams, "missing url"},
      {"page_navigate", {{"browser_id", "nope"}, {"page_id", "p"}, {"url", 5}}, nullptr, nullptr, kInvalidParams,
       "missing url"},
      {"js_evaluate", {{"browser_id", "nope"}, {"page_id", "p"}}, nullptr, nullptr, kInvalidParams,
       "missing expression"},
      {"page_navigate", {{"browser_id", "nope"}, {"page_id", "p"}, {"url", url}}, nullptr, nullptr, kServerError,
       "Browser/page not found: nope/p"},
      {"page_navigate", {{"browser_id", browser_id_}, {"page_id", "p"}, {"url", url}}, nullptr, nullptr,
       kServerError, "Browser/page not found: " + browser_id_ + "/p"},
  };
  for (const Row& row : rows) {
    const json r = call(row.method, row.params);
    const std::string where = row.method + " " + row.params.dump();
    if (row.error == 0) {
      // ASSERT ends the test at the first reply of the wrong kind. The output is cut to 300
      // characters because screenshot data runs long.
      ASSERT_TRUE(r.contains("result")) << where << " -> " << r.dump().substr(0, 300);
      if (row.check) EXPECT_TRUE(row.check(r["result"])) << where << " -> " << r.dump().substr(0, 300);
      else EXPECT_EQ(r["result"], row.want) << where;
    } else {
      ASSERT_TRUE(r.contains("error")) << where << " -> " << r.dump().substr(0, 300);
      EXPECT_EQ(r["error"]["code"], row.error) << where;
      const std::string message = r["error"]["message"];
      // regex_match needs the pattern to cover the whole message. any is [\s\S]* so it also spans
      // line breaks in the JavaScript error text.
      if (row.pattern) EXPECT_TRUE(std::regex_match(message, std::regex(row.message))) << where << ": " << message;
      else EXPECT_EQ(message, row.message) << where;
    }
  }
  // The first save wrote a real PNG. The failed saves under "missing/" and through the NUL path
  // left neither a directory nor a truncated "cut" file.
  EXPECT_EQ(file_head(dir + "/shot.png"), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_FALSE(fs::exists(dir + "/missing"));
  EXPECT_FALSE(fs::exists(dir + "/cut"));

  // The other eleven methods say "Not found: " for an unknown browser and for an unknown page.
  for (const char* method : {"page_navigate_back", "page_navigate_forward", "page_content", "page_title", "page_url",
                             "page_screenshot", "page_screenshot_save", "page_pdf", "js_execute", "js_evaluate",
                             "js_evaluate_async"}) {
    // "expression" is passed so the script methods get through parameter reading. These eleven say
    // "Not found:", unlike page_navigate's "Browser/page not found:".
    EXPECT_EQ(failure(method, {{"browser_id", "nope"}, {"page_id", page_id_}, {"expression", "1"}}),
              "Not found: nope/" + page_id_)
        << method;
    EXPECT_EQ(failure(method, {{"browser_id", browser_id_}, {"page_id", "p"}, {"expression", "1"}}),
              "Not found: " + browser_id_ + "/p")
        << method;
  }
  // Nothing through this interface is recorded.
  EXPECT_TRUE(state_.activity_log->entries().empty());
}

TEST_F(PageMethods, HistoryMovesSucceedAlsoBackToTheBlankFirstEntry) {
  pages_.set("/one", "<title>one</title>");
  // A new page starts at about:blank with an empty title.
  EXPECT_EQ(result("page_url", on()), json({{"url", "about:blank"}}));
  EXPECT_EQ(result("page_title", on()), json({{"title", ""}}));
  ASSERT_EQ(result("page_navigate", on({{"url", pages_.url("/one")}})), json({{"ok", true}}));
  // The back move answers ok before the URL has changed, so the URL is polled.
  EXPECT_EQ(result("page_navigate_back", on()), json({{"ok", true}}));
  EXPECT_EQ(url_becomes("about:blank"), "about:blank");
  EXPECT_EQ(result("page_navigate_forward", on()), json({{"ok", true}}));
  EXPECT_EQ(url_becomes(pages_.url("/one")), pages_.url("/one"));
}

// An image of tens of megabytes is the MCP tools' test; here one just over the inline limit.
TEST_F(PageMethods, AFullPageImageOverTheInlineLimitIsSaved) {
  // A 300 by 300 noise page, whose full-page PNG goes over the inline limit.
  pages_.set("/noise", dalu::testing::noise_page(300, 300));
  ASSERT_EQ(result("page_navigate", on({{"url", pages_.url("/noise")}})), json({{"ok", true}}));
  // Over the limit the screenshot is written to a file. The result then has exactly path, reason
  // and saved_to_file instead of data.
  json saved = result("page_screenshot", on({{"full_page", true}}));
  ASSERT_EQ(saved.size(), 3u) << saved.dump().substr(0, 200);
  EXPECT_EQ(saved["reason"], "base64 data exceeded 100KB threshold");
  EXPECT_EQ(saved["saved_to_file"], true);
  const std::string path = saved["path"];
  EXPECT_TRUE(std::regex_match(path, std::regex("/tmp/dalu_browser-[0-9]+\\.png"))) << path;
  EXPECT_EQ(file_head(path), std::string("\x89PNG\r\n\x1a\n", 8));
  // Base64 uses 4 characters per 3 bytes, so 75 000 bytes become 100 000 characters.
  EXPECT_GT(fs::file_size(path), 75000u);  // over 100 000 characters as Base64
  fs::remove(path);
  // The keys of the saved-file object come in ascending order on the wire.
  json request{{"jsonrpc", "2.0"}, {"method", "page_screenshot"}, {"id", 1}, {"params", on({{"full_page", true}})}};
  // This second screenshot writes another file; its path is taken from the wire text and removed.
  const std::string text = wire(request.dump());
  std::smatch m;
  // The pattern fixes the key order path, reason, saved_to_file inside the result, with "id" after
  // the result.
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"re(\{"jsonrpc":"2.0","result":\{"path":"([^"]+)","reason":"base64 data exceeded 100KB threshold","saved_to_file":true\},"id":1\})re")))
      << text.substr(0, 300);
  fs::remove(m[1].str());
}

}  // namespace
}  // namespace dalu::rpc
