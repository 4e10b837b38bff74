// The element, keyboard, upload and dialog methods through the dispatcher: results, error codes
// and texts, against real Chromium and a loopback page.
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/activity.hpp"
#include "browser/shared_browser.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/envelope.hpp"

namespace dalu::rpc {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr const char* kForm = R"html(<!doctype html><html><body>
<input id=name value=abc><textarea id=notes></textarea><input id=file type=file>
<button id=go onclick="window.__clicked = (window.__clicked || 0) + 1">go</button>
<button id=ask onclick="window.__answer = prompt('name?')">ask</button>
<a id=link href="/x">Link</a><div id=src>s</div><div id=dst>d</div>
</body></html>)html";

// One browser for the suite; each test gets a fresh page of the form.
class ElementMethods : public dalu::testing::SharedPoolTest {
 protected:
  // Points the dispatcher state at the suite's shared pool and a fresh activity log built with
  // 100. It then serves kForm and opens the page through the dispatcher's own page_create, so
  // every test starts from a page id that the method under test also produced.
  void SetUp() override {
    state_.pool = pool_;
    state_.activity_log = std::make_shared<browser::ActivityLog>(100);
    server_->set("/form", kForm);
    page_id_ = result("page_create", {{"browser_id", browser_id_}, {"url", server_->url("/form")}})["page_id"];
  }
  // Closes the page only if its browser is still in the pool, then clears state_. Resetting guard_
  // lets io_.run() return once idle; without that reset, thread_.join() would block forever.
  void TearDown() override {
    if (auto browser = pool_->get_browser(browser_id_)) EXPECT_TRUE(rt_->run(browser->close_page(page_id_)));
    state_ = {};
    guard_.reset();
    thread_.join();
  }

  // Wraps the method in a full JSON-RPC 2.0 envelope with id 1 and reads it back through
  // read_request, which must yield a JsonRpcRequest or std::get throws. It runs rpc_handler on
  // io_'s thread and blocks on the promise until the completion handler fires. If the coroutine
  // throws, the answer is "{}", which has neither result nor error, so both result() and the
  // Errors loop report it.
  json call(const std::string& method, const json& params) {
    json request{{"jsonrpc", "2.0"}, {"method", method}, {"id", 1}, {"params", params}};
    auto read = read_request(request.dump());
    std::promise<std::string> done;
    asio::co_spawn(io_, rpc_handler(state_, std::get<JsonRpcRequest>(std::move(read))),
                   [&](std::exception_ptr e, JsonRpcResponse r) { done.set_value(e ? "{}" : r.to_wire()); });
    return json::parse(done.get_future().get());
  }
  // Records a failure showing method, params and the whole response when the call did not succeed,
  // then returns a null json so the later comparison also fails.
  json result(const std::string& method, const json& params) {
    json r = call(method, params);
    EXPECT_TRUE(r.contains("result")) << method << " " << params << " -> " << r;
    return r.value("result", json());
  }
  // Adds the fixture's browser and page ids, overwriting any keys of the same name in more.
  json on_page(json more = json::object()) {
    more["browser_id"] = browser_id_;
    more["page_id"] = page_id_;
    return more;
  }

  // The declaration order is the start-up order. The work guard exists before thread_ starts
  // io_.run(), so run() does not return on an empty queue, and the handlers spawned by call() run
  // on that thread.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_{[this] { io_.run(); }};
  front::AppState state_;
  std::string page_id_;
};

// The cases share one page and run in order, so later ones depend on earlier ones. #notes is read
// back after it is set, #name is clicked before it is typed into, and each #ask click opens a
// prompt that the next dialog case answers.
TEST_F(ElementMethods, Results) {
  // A one-byte file for file_upload to attach; the Errors test reuses the same path.
  const auto file = std::filesystem::temp_directory_path() / "doc.txt";
  std::ofstream(file) << "x";
  const json ok = {{"ok", true}};
  struct Case {
    std::string method;
    json params;
    json result;
  };
  // Values come back as JSON-encoded text: abc arrives as "\"abc\"", and a missing element reads
  // as "\"\"" while set_value on it still reports ok. For element_wait, the cases show that a
  // string, a negative, a fractional and a u64-max timeout_ms are all accepted rather than
  // refused.
  const Case cases[] = {
      {"element_click", {{"selector", "#go"}}, ok},
      {"element_get_value", {{"selector", "#name"}}, {{"value", "\"abc\""}}},
      {"element_get_value", {{"selector", "#missing"}}, {{"value", "\"\""}}},
      {"element_set_value", {{"selector", "#notes"}, {"value", "a'b\"c\\d\ne"}}, ok},
      {"element_get_value", {{"selector", "#notes"}}, {{"value", R"("a'b\"c\\d\ne")"}}},
      {"element_set_value", {{"selector", "#missing"}, {"value", "v"}}, ok},
      {"element_info",
       {{"selector", "#link"}},
       {{"attributes", json::array({json::array({"id", "link"}), json::array({"href", "/x"})})}, {"inner_html", "Link"}, {"tag_name", "a"}, {"text_content", "Link"}}},
      {"element_hover", {{"selector", "#go"}}, ok},
      {"element_drag_drop", {{"source_selector", "#src"}, {"target_selector", "#dst"}}, ok},
      {"element_wait", {{"selector", "#go"}}, ok},
      {"element_wait", {{"selector", "#go"}, {"timeout_ms", "500"}}, ok},
      {"element_wait", {{"selector", "#go"}, {"timeout_ms", -1}}, ok},
      {"element_wait", {{"selector", "#go"}, {"timeout_ms", 2.5}}, ok},
      {"element_wait", {{"selector", "#go"}, {"timeout_ms", 18446744073709551615ull}}, ok},
      {"file_upload", {{"selector", "#file"}, {"file_path", file.string()}}, ok},
      {"element_click", {{"selector", "#name"}}, ok},
      {"element_type", {{"selector", "#name"}, {"text", "!"}}, ok},
      {"element_type", {{"selector", "#name"}, {"text", ""}}, ok},
      {"key_press", {{"key", "Enter"}}, ok},
      {"element_click", {{"selector", "#ask"}}, ok},
      {"dialog_accept", {{"prompt_text", "me"}}, ok},
      {"element_click", {{"selector", "#ask"}}, ok},
      {"dialog_accept", {{"prompt_text", 5}}, ok},  // not a text: accepted without one
      {"element_click", {{"selector", "#ask"}}, ok},
      {"dialog_dismiss", json::object(), ok},
  };
  // Each result must equal the expected json whole, so an extra or missing key fails the case.
  for (const auto& c : cases) {
    json r = result(c.method, on_page(c.params));
    EXPECT_EQ(r, c.result) << c.method << " " << c.params;
  }
  // element_info's keys are in ascending order on the wire.
  json request{{"jsonrpc", "2.0"}, {"method", "element_info"}, {"id", 1}, {"params", on_page({{"selector", "#link"}})}};
  // Built by hand instead of through call(), because call() parses the wire text back into json,
  // whose object keys compare regardless of order. Comparing the raw string is what checks the
  // order on the wire.
  std::promise<std::string> wire;
  asio::co_spawn(io_, rpc_handler(state_, std::get<JsonRpcRequest>(read_request(request.dump()))),
                 [&](std::exception_ptr, JsonRpcResponse r) { wire.set_value(r.to_wire()); });
  EXPECT_EQ(wire.get_future().get(),
            R"({"jsonrpc":"2.0","result":{"attributes":[["id","link"],["href","/x"]],"inner_html":"Link",)"
            R"("tag_name":"a","text_content":"Link"},"id":1})");

  // The empty element_type case must leave the field unchanged, so abc! shows that "!" was
  // appended to the existing text rather than replacing it.
  json page = result("element_get_value", on_page({{"selector", "#name"}}));
  EXPECT_EQ(page["value"], "\"abc!\"");  // the click focused the field; Enter adds nothing to an input
}

// -32602 covers params that are missing or of the wrong type; a selector of 5 is reported as
// missing. These checks come before any lookup, so ids "b"/"p" without a selector still give
// "missing selector" rather than "Not found". -32000 covers failures at the browser or page.
TEST_F(ElementMethods, Errors) {
  // The file exists, so in the upload cases only the selector or path named in the case can be the
  // cause of the error.
  const auto file = std::filesystem::temp_directory_path() / "doc.txt";
  std::ofstream(file) << "x";
  struct Case {
    std::string method;
    json params;  // complete
    int code;
    std::string message_start;
  };
  // Valid ids for this page; with() lays the extra keys over them via update, so each case differs
  // from a good call only in the keys it shows.
  const json id = {{"browser_id", browser_id_}, {"page_id", page_id_}};
  auto with = [&](json more) {
    json p = id;
    p.update(more);
    return p;
  };
  const Case cases[] = {
      {"element_click", {{"page_id", "p"}, {"selector", "#go"}}, -32602, "missing browser_id"},
      {"element_click", with({{"selector", 5}}), -32602, "missing selector"},
      {"element_click", {{"browser_id", "b"}, {"page_id", "p"}}, -32602, "missing selector"},
      {"element_type", with({{"selector", "#name"}}), -32602, "missing text"},
      {"element_set_value", with({{"selector", "#name"}}), -32602, "missing value"},
      {"element_drag_drop", with({{"target_selector", "#a"}}), -32602, "missing source_selector"},
      {"element_drag_drop", with({{"source_selector", "#a"}}), -32602, "missing target_selector"},
      {"key_press", id, -32602, "missing key"},
      {"file_upload", with({{"selector", "#file"}}), -32602, "missing file_path"},
      {"element_click", {{"browser_id", "b"}, {"page_id", "p"}, {"selector", "#go"}}, -32000, "Not found: b/p"},
      {"dialog_dismiss", {{"browser_id", browser_id_}, {"page_id", "p"}}, -32000, "Not found: " + browser_id_ + "/p"},
      {"element_click", with({{"selector", "#nope"}}), -32000, "Element not found: #nope: "},
      {"element_type", with({{"selector", "#name"}, {"text", "\xc3\xa9"}}), -32000, "Page error: Key not found: \xc3\xa9"},
      {"element_hover", with({{"selector", "#nope"}}), -32000, "JavaScript error: "},
      {"element_wait", with({{"selector", "#go"}, {"timeout_ms", 0}}), -32000, "Timeout: Timeout waiting for selector: #go"},
      {"element_info", with({{"selector", "[href='/none']"}}), -32000, "Element not found: [href='/none']"},
      {"element_get_value", with({{"selector", "'"}}), -32000, "JavaScript error: "},
      {"element_drag_drop", with({{"source_selector", "#a"}, {"target_selector", "#b"}}), -32000, "JavaScript error: "},
      {"key_press", with({{"key", "enter"}}), -32000, "Page error: Unknown key: enter"},
      {"key_press", with({{"key", ""}}), -32000, "Page error: Unknown key: "},
      {"file_upload", with({{"selector", "#nope"}, {"file_path", file.string()}}), -32000, "Page error: "},
      {"file_upload", with({{"selector", "#file"}, {"file_path", "/x"}}), -32000,
       "Page error: cannot upload '/x': No such file or directory"},
      {"file_upload", with({{"selector", "#file"}, {"file_path", ""}}), -32000,
       "Page error: cannot upload '': the path is empty"},
      {"element_type", with({{"selector", "#src"}, {"text", "x"}}), -32000,
       "Page error: #src cannot take the keyboard focus: "},
      {"element_set_value", with({{"selector", "#src"}, {"value", "v"}}), -32000, "JavaScript error: "},
      {"dialog_accept", id, -32000, "Page error: "},
      {"dialog_dismiss", id, -32000, "Page error: "},
  };
  for (const auto& c : cases) {
    json r = call(c.method, c.params);
    ASSERT_TRUE(r.contains("error")) << c.method << " " << c.params << " -> " << r;
    EXPECT_EQ(r["error"]["code"], c.code) << c.method;
    const std::string message = r["error"]["message"];
    EXPECT_EQ(message.substr(0, c.message_start.size()), c.message_start) << message;
    // An expected start ending in a space marks a message whose remaining detail comes from the
    // browser, so only the prefix is checked. For example, "Element not found: #nope: " is checked
    // as a prefix, while "Element not found: [href='/none']" must match exactly.
    if (c.message_start.back() != ' ') EXPECT_EQ(message, c.message_start);
    // Errors carry only code and message, never a data member.
    EXPECT_FALSE(r["error"].contains("data"));
  }
  // The refusals changed nothing in the page.
  json untouched = result("js_execute", on_page({{"expression", "[document.getElementById('file').files.length, "
                                                                 "'value' in document.getElementById('src')]"}}));
  EXPECT_EQ(untouched["result"], json::array({0, false}));
  // The methods record no activity.
  EXPECT_TRUE(state_.activity_log->entries().empty());
}

}  // namespace
}  // namespace dalu::rpc
