// The MCP handler, the lifecycle tools and the navigation, capture and script tools against real
// Chromium and loopback pages.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "browser/activity.hpp"
#include "browser/pool.hpp"
#include "cdp/connection.hpp"
#include "mcp/json_text.hpp"
#include "mcp/server.hpp"
#include "mcp/tools/tools.hpp"
#include "support/launch_limit.hpp"
#include "support/noise_page.hpp"
#include "support/page_server.hpp"
#include "support/runtime.hpp"
#include "support/temp_env.hpp"

namespace dalu::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Profiles and the start-up sweep stay inside a directory of this test.
class PrivateTmpdir {
 public:
  // A random suffix keeps parallel test processes apart. TMPDIR is set for the whole process, so
  // code that asks the system for its temporary directory lands here.
  PrivateTmpdir() {
    path_ = fs::temp_directory_path() / ("dalu-mcp-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
    // The earlier TMPDIR is kept so the destructor can restore it, or unset the variable if there
    // was none.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    // The error_code overload of remove_all reports failure through `ec` instead of throwing from
    // the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

 private:
  fs::path path_;
  std::optional<std::string> old_;
};

// Each test gets a pool allowed one browser at a time, so a second browser_create hits the limit.
// Every handler made by the fixture shares that pool and one activity log.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    browser::PoolConfig config;
    config.max_browsers = 1;
    config.launch_timeout = dalu::testing::kLaunchLimit;
    pool_ = browser::BrowserPool::create(rt_.executor(), config);
  }
  // Browsers are destroyed in the destructor body, before the members go, so the runtime still
  // exists and TMPDIR still points at the private directory.
  ~ServerTest() override { rt_.run(pool_->destroy_all()); }

  // A new server object is built per call, as the "second handler" of the lifecycle test does, and
  // all of them share pool_ and log_.
  DaluBrowserServer handler(bool default_headless = true) {
    return DaluBrowserServer::with_activity_log(pool_, default_headless, log_);
  }

  // The argument text is parsed here and rt_.run drives the call_tool coroutine to its result, so
  // a test reads the ToolResult synchronously.
  ToolResult call(DaluBrowserServer& server, const std::string& name, const std::string& args = "{}") {
    auto parsed = parse_json(args);
    EXPECT_TRUE(parsed) << args;
    return rt_.run(server.call_tool(name, &*parsed));
  }

  // On failure the test is marked failed and "" is returned, so the caller continues and later
  // checks report their own mismatch.
  std::string text(DaluBrowserServer& server, const std::string& name, const std::string& args = "{}") {
    auto r = call(server, name, args);
    EXPECT_TRUE(r.ok()) << name << " " << args << ": " << (r.ok() ? "" : r.error().message);
    return r.ok() ? r.text() : "";
  }

  // If the call unexpectedly succeeds, a default CallError is returned, which will not equal the
  // expected error.
  CallError failure(DaluBrowserServer& server, const std::string& name, const std::string& args) {
    auto r = call(server, name, args);
    EXPECT_FALSE(r.ok()) << name << " " << args;
    return r.ok() ? CallError{} : r.error();
  }

  // tmp_ is declared first, so TMPDIR is set before the runtime and pool are built and restored
  // only after they are gone.
  PrivateTmpdir tmp_;
  dalu::testing::Runtime rt_;
  std::shared_ptr<browser::BrowserPool> pool_;
  // The log keeps up to 100 entries, more than any test here writes.
  std::shared_ptr<browser::ActivityLog> log_ = std::make_shared<browser::ActivityLog>(100);
};

TEST_F(ServerTest, InitializeAndToolList) {
  auto server = handler();
  const std::string init = initialize_result(server);
  EXPECT_EQ(init,
            R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{}},"serverInfo":{"name":"dalu_mcp",)"
            R"("version":"0.1.0"},"instructions":"Dalu Browser - Headless browser as a service. Control Chrome )"
            R"(browsers programmatically via MCP. Create browsers, navigate pages, take screenshots, interact )"
            R"(with elements, and execute JavaScript."})");
  // The instructions text is 194 characters long.
  EXPECT_EQ(kInstructions.size(), 194u);

  const auto tools = server.list_tools();
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    // Each tool entry has exactly name, description and inputSchema.
    ASSERT_EQ(t.size(), 3u);
    const ToolSpec* found = find_tool_spec(t["name"].get<std::string>());
    ASSERT_NE(found, nullptr);
    const ToolSpec& spec = *found;
    EXPECT_EQ(t["description"], spec.description);
    // browser_list has no record, so its schema title is not compared.
    if (!spec.record.empty()) {
      EXPECT_EQ(t["inputSchema"]["title"], spec.record);
    }
  }
  // Every tool of the catalog, in catalog order.
  std::vector<std::string> catalog;
  for (const auto& spec : kToolCatalog) catalog.emplace_back(spec.name);
  // All 44 catalog tools are listed, in catalog order.
  EXPECT_EQ(names.size(), 44u);
  EXPECT_EQ(names, catalog);
  // Two handlers share the schema objects of this thread but not their registries.
  auto other = handler();
  // Each handler gets its own router, but both routers point at the same per-thread schema object.
  EXPECT_NE(&other.router(), &server.router());
  EXPECT_EQ(other.router().routes()[0].schema.get(), server.router().routes()[0].schema.get());
}

TEST_F(ServerTest, LifecycleTextsAndActivity) {
  dalu::testing::PageServer pages;
  pages.set("/", "<title>t</title>hello");
  auto first = handler();
  EXPECT_EQ(text(first, "browser_list"), "No active browsers (0/1 max)");

  const std::string created = text(first, "browser_create");
  std::smatch m;
  // An id is 36 characters of lower-case hex digits and dashes.
  ASSERT_TRUE(std::regex_match(created, m, std::regex("Created browser with ID: ([0-9a-f-]{36})"))) << created;
  const std::string id = m[1];

  // A second handler (as for the next MCP request) sees the same browsers.
  auto second = handler();
  // browser_list ignores whatever arguments it is given.
  EXPECT_EQ(text(second, "browser_list", R"({"anything":[1]})"), "Active browsers (1/1 max):\n" + id);

  // The limit holds and a refused creation records nothing.
  const CallError limit = failure(second, "browser_create", R"({"headless":true})");
  EXPECT_EQ(limit.code, kInternalError);
  EXPECT_EQ(limit.message, "Pool error: Maximum browser limit (1) reached");

  const std::string url = pages.url("/");
  const std::string opened = text(second, "page_create", R"({"browser_id":")" + id + R"(","url":")" + url + R"("})");
  ASSERT_TRUE(std::regex_match(opened, m, std::regex("Created page with ID: ([0-9a-f-]{36}) in browser: (.*)")))
      << opened;
  const std::string page_id = m[1];
  EXPECT_EQ(m[2], id);
  // A null url opens a blank page, and its activity row has an empty summary.
  const std::string blank = text(second, "page_create", R"({"browser_id":")" + id + R"(","url":null})");
  EXPECT_EQ(pool_->get_browser(id)->list_pages().size(), 2u);

  EXPECT_EQ(text(second, "page_close", R"({"browser_id":")" + id + R"(","page_id":")" + page_id + R"("})"),
            "Closed page: " + page_id);
  // Closing an unknown page id still answers with the success text, and the page count is
  // unchanged.
  EXPECT_EQ(text(second, "page_close", R"({"browser_id":")" + id + R"(","page_id":"nope"})"), "Closed page: nope");
  EXPECT_EQ(pool_->get_browser(id)->list_pages().size(), 1u);

  // Failures: unknown browser, and a page whose first load fails; neither is recorded.
  for (const std::string tool : {"page_create", "page_close"}) {
    const CallError missing = failure(second, tool, R"({"browser_id":"gone","page_id":"p"})");
    EXPECT_EQ(missing, (CallError{kInternalError, "Browser not found: gone"})) << tool;
  }
  // closed_port supplies a port with no listener, so the first load of the page fails.
  const std::string dead = "http://127.0.0.1:" + std::to_string(dalu::testing::closed_port()) + "/";
  const CallError nav = failure(second, "page_create", R"({"browser_id":")" + id + R"(","url":")" + dead + R"("})");
  EXPECT_EQ(nav.code, kInternalError);
  EXPECT_FALSE(nav.message.empty());

  // Destroying answers the same text every time, also for ids never created, and records each.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(text(first, "browser_destroy", R"({"browser_id":")" + id + R"("})"), "Destroyed browser: " + id);
  }
  EXPECT_EQ(text(first, "browser_destroy", R"({"browser_id":"never"})"), "Destroyed browser: never");
  EXPECT_EQ(text(first, "browser_list"), "No active browsers (0/1 max)");

  const auto entries = log_->entries();
  // Six rows: one create, two page_create and three browser_destroy. page_close calls and every
  // failure write nothing.
  ASSERT_EQ(entries.size(), 6u);
  struct Row {
    std::string command;
    std::optional<std::string> browser_id, page_id;
    std::string summary;
  };
  const std::vector<Row> expected = {
      {"browser_create", id, std::nullopt, "headless=true"},
      {"page_create", id, page_id, url},
      {"page_create", id, blank.substr(22, 36), ""},
      {"browser_destroy", id, std::nullopt, ""},
      {"browser_destroy", id, std::nullopt, ""},
      {"browser_destroy", std::string("never"), std::nullopt, ""},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i].command, expected[i].command) << i;
    EXPECT_EQ(entries[i].browser_id, expected[i].browser_id) << i;
    EXPECT_EQ(entries[i].page_id, expected[i].page_id) << i;
    EXPECT_EQ(entries[i].args_summary, expected[i].summary) << i;
  }
}

TEST_F(ServerTest, CreateUsesHandlerDefaultAndArguments) {
  // A handler whose default is a visible browser: without a display the browser still starts
  // headless, but the activity row shows the flag that was asked for.
  auto visible = handler(false);
  const std::string created = text(visible, "browser_create", R"({"viewport_width":800,"viewport_height":600})");
  // rfind with position 0 tests whether the text starts with the prefix; "Created browser with ID:
  // " is 25 characters, hence substr(25).
  ASSERT_EQ(created.rfind("Created browser with ID: ", 0), 0u) << created;
  const std::string id = created.substr(25);
  ASSERT_EQ(log_->entries().size(), 1u);
  EXPECT_EQ(log_->entries()[0].args_summary, "headless=false");

  // Argument errors never reach a body: nothing launched, nothing recorded.
  EXPECT_EQ(failure(visible, "browser_create", R"({"viewport_width":800.0})"),
            (CallError{kInvalidParams,
                       "failed to deserialize parameters: invalid type: floating point `800.0`, expected u32"}));
  EXPECT_EQ(failure(visible, "browser_destroy", "{}"),
            (CallError{kInvalidParams, "failed to deserialize parameters: missing field `browser_id`"}));
  // Tool names are matched case-sensitively, and an unknown name is reported as invalid params.
  EXPECT_EQ(failure(visible, "Browser_list", "{}"), (CallError{kInvalidParams, "tool not found"}));
  // Still only the first creation is recorded.
  EXPECT_EQ(log_->entries().size(), 1u);
  EXPECT_EQ(text(visible, "browser_destroy", R"({"browser_id":")" + id + R"("})"), "Destroyed browser: " + id);
}

TEST(ScaleFactorText, ShortestFormWithoutAWholeFraction) {
  // Unlike format_float, a whole factor drops its fraction, so 3.0 prints "3" and -0.0 prints
  // "-0". This is the form shown in "@3x".
  const std::pair<double, const char*> cases[] = {
      {3.0, "3"}, {2.5, "2.5"}, {0.1, "0.1"}, {0.0, "0"}, {-0.0, "-0"}, {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& [factor, text] : cases) EXPECT_EQ(tools::scale_factor_text(factor), text) << factor;
}

// The cookie, viewport, capture, idle and accessibility tools: exact texts, the argument rules
// and the look-up failures; none of them records activity.
TEST_F(ServerTest, PageStateToolTexts) {
  dalu::testing::PageServer pages;
  pages.set("/", "<!doctype html><html><body><button id=b>Go</button></body></html>");
  auto server = handler();
  const std::string created = text(server, "browser_create");
  const std::string id = created.substr(25);
  const std::string opened =
      text(server, "page_create", R"({"browser_id":")" + id + R"(","url":")" + pages.url("/") + R"("})");
  const std::string page_id = opened.substr(22, 36);
  const std::string ids = R"("browser_id":")" + id + R"(","page_id":")" + page_id + R"(")";
  // The rows from browser_create and page_create are counted here, so the final check shows the
  // tools below added none.
  const std::size_t recorded = log_->entries().size();

  struct Case {
    std::string tool;
    std::string args;  // members besides the two ids
    std::string text;  // the answer; a failure when code is set
    int code = 0;
  };
  // The cookie list is pretty-printed with two-space indent and sorted keys; expires is -1.0, a
  // float.
  const std::string cookie_list =
      "[\n  {\n    \"domain\": \"127.0.0.1\",\n    \"expires\": -1.0,\n    \"httpOnly\": false,\n"
      "    \"name\": \"a\",\n    \"path\": \"/\",\n    \"secure\": false,\n    \"value\": \"x y\"\n  }\n]";
  // Rows run in order and share page state: the cookie is set, read, then deleted, and the console
  // and network interceptors are installed before console_messages is checked below. A negative
  // scale factor reads as a valid f64 and is refused only by the browser, so it comes back as an
  // internal "Page error".
  const std::vector<Case> cases = {
      {"viewport_set", R"("width":1280,"height":720)", "Viewport set to 1280x720"},
      {"viewport_set_mobile", R"("width":390,"height":844,"device_scale_factor":3.0)",
       "Mobile viewport set to 390x844 @3x"},
      {"viewport_set_mobile", R"("width":390,"height":844,"device_scale_factor":2.5)",
       "Mobile viewport set to 390x844 @2.5x"},
      {"viewport_set_mobile", R"("width":390,"height":844,"device_scale_factor":2)",
       "Mobile viewport set to 390x844 @2x"},
      {"viewport_set_mobile", R"("width":390,"height":844)",
       "failed to deserialize parameters: missing field `device_scale_factor`", kInvalidParams},
      {"viewport_set_mobile", R"("width":1,"height":1,"device_scale_factor":-1)",
       "Page error: Error -32602: deviceScaleFactor must be non-negative", kInternalError},
      {"viewport_set", R"("width":-5,"height":1)",
       "failed to deserialize parameters: invalid value: integer `-5`, expected u32", kInvalidParams},
      {"cookies_get", "", "\"\""},
      {"cookies_get_all", "", "[]"},
      {"cookies_set", R"("name":"a","value":"x y")", "Cookie 'a' set"},
      {"cookies_get", "", "\"a=x y\""},
      {"cookies_get_all", "", cookie_list},
      {"cookies_set", R"("name":"a;b","value":"1","path":null)", "Page error: Error -32602: Sanitizing cookie failed",
       kInternalError},
      {"cookies_delete", R"("name":"a")", "Cookie 'a' deleted"},
      {"cookies_delete", R"("name":"never")", "Cookie 'never' deleted"},
      {"cookies_get_all", "", "[]"},
      {"console_messages", "", "[]"},
      {"console_install", "", "Console interceptor installed"},
      {"console_clear", "", "Console messages cleared"},
      {"network_requests", "", "[]"},
      {"network_install", "", "Network interceptor installed"},
      {"network_clear", "", "Network requests cleared"},
      {"page_wait_for_network_idle", R"("idle_ms":0,"timeout_ms":null)", "Network is idle"},
      {"page_wait_for_network_idle", R"("timeout_ms":0)", "Timeout: Timeout waiting for network idle after 0ms",
       kInternalError},
      {"page_wait_for_network_idle", R"("timeout_ms":1.5)",
       "failed to deserialize parameters: invalid type: floating point `1.5`, expected u64", kInvalidParams},
      {"accessibility_tree", "",
       "[\n  {\n    \"ignored\": false,\n    \"name\": \"Go\",\n    \"nodeId\": 0,\n    \"role\": "
       "\"button\",\n    \"tag\": \"button\"\n  }\n]"},
      {"accessibility_snapshot", "",
       "[\n  {\n    \"name\": \"Go\",\n    \"role\": \"button\",\n    \"selector\": \"#b\",\n    "
       "\"tag\": \"button\"\n  }\n]"},
  };
  for (const auto& c : cases) {
    // The ids are spliced in front of each row's own members to build the argument object.
    const std::string args = "{" + ids + (c.args.empty() ? "" : "," + c.args) + "}";
    auto r = call(server, c.tool, args);
    if (c.code == 0) {
      ASSERT_TRUE(r.ok()) << c.tool << " " << args << ": " << r.error().message;
      EXPECT_EQ(r.text(), c.text) << c.tool << " " << args;
    } else {
      ASSERT_FALSE(r.ok()) << c.tool << " " << args;
      EXPECT_EQ(r.error(), (CallError{c.code, c.text})) << c.tool << " " << args;
    }
  }

  // A console message written pretty, keys in record order.
  auto page = pool_->get_browser(id)->get_page(page_id);
  // console_install ran in the rows above, so this warning is captured; its two arguments are
  // joined into the text "w 1".
  ASSERT_TRUE(rt_.run(page->execute("console.warn('w', 1)")));
  const std::string messages = text(server, "console_messages", "{" + ids + "}");
  EXPECT_TRUE(std::regex_match(
      messages, std::regex(R"(\[\n  \{\n    "level": "warn",\n    "text": "w 1",\n    "timestamp": \d+\n  \}\n\])")))
      << messages;

  // Unknown browser or page, for one tool of each family.
  for (const std::string tool : {"cookies_get_all", "viewport_set", "console_messages", "network_requests",
                                 "page_wait_for_network_idle", "accessibility_snapshot"}) {
    // viewport_set needs its u32 fields to get past argument reading, so they are added here for
    // that tool only.
    const std::string extra = tool == "viewport_set" ? R"(,"width":1,"height":1)" : "";
    // Each tool checks the browser first, then the page, with the same message for every family.
    EXPECT_EQ(failure(server, tool, R"({"browser_id":"nope","page_id":"p")" + extra + "}"),
              (CallError{kInternalError, "Browser not found: nope"}))
        << tool;
    EXPECT_EQ(failure(server, tool, R"({"browser_id":")" + id + R"(","page_id":"p")" + extra + "}"),
              (CallError{kInternalError, "Page not found: p"}))
        << tool;
  }
  EXPECT_EQ(log_->entries().size(), recorded);
}

std::string file_head(const std::string& path, std::size_t n) {
  // Reads at most n bytes. The string is cut to what was actually read, so a short or missing file
  // gives fewer bytes (none if missing) instead of trailing zeros.
  std::ifstream in(path, std::ios::binary);
  std::string head(n, '\0');
  in.read(head.data(), static_cast<std::streamsize>(n));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

// The eight bytes every PNG file starts with, given with an explicit length.
const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// A browser with one page on `url`, made through the tools; its ids.
struct OpenedPage {
  std::string browser_id, page_id;
};

class PageToolsTest : public ServerTest {
 protected:
  // With no url, page_create is sent without one and opens a blank page. The size guards make a
  // failed creation leave empty ids instead of throwing from substr; 58 is the 22-character prefix
  // plus the 36-character id.
  OpenedPage open(DaluBrowserServer& server, const std::string& url = "") {
    OpenedPage o;
    const std::string created = text(server, "browser_create");
    if (created.size() > 25) o.browser_id = created.substr(25);
    json args{{"browser_id", o.browser_id}};
    if (!url.empty()) args["url"] = url;
    const std::string opened = text(server, "page_create", args.dump());
    if (opened.size() > 58) o.page_id = opened.substr(22, 36);
    return o;
  }

  // `extra` with the page's ids added.
  static std::string on(const OpenedPage& o, json extra = json::object()) {
    // `extra` is taken by value, so the ids overwrite any ids it already had without touching the
    // caller's object.
    extra["browser_id"] = o.browser_id;
    extra["page_id"] = o.page_id;
    return extra.dump();
  }

  // Polls page_url until it reads `want` (a history move is started, not awaited).
  std::string url_becomes(DaluBrowserServer& server, const OpenedPage& o, const std::string& want) {
    std::string url;
    // Up to 1200 polls, 25 ms apart, give roughly 30 seconds. The last URL read is returned, so a
    // timeout shows up as a mismatch in the caller's check.
    for (int i = 0; i < 1200 && (url = text(server, "page_url", on(o))) != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return url;
  }

  // Files the tests name themselves (TMPDIR stays the fixture's).
  struct Scratch {
    // The directory and everything in it are removed when the fixture ends.
    Scratch() : dir(dalu::testing::unique_temp_path("dalu-mcp-files")) { fs::create_directories(dir); }
    ~Scratch() { fs::remove_all(dir); }
    const fs::path& path() const { return dir; }
    fs::path dir;
  };

  dalu::testing::PageServer pages_;
  Scratch files_;
};

TEST_F(PageToolsTest, AnswersAndErrorTexts) {
  pages_.set("/tools", "<!DOCTYPE html><html><head><title>Tools page</title></head><body><p>hi</p></body></html>");
  const std::string url = pages_.url("/tools");
  const std::string dir = files_.path().string();
  const std::string dead = "http://127.0.0.1:" + std::to_string(dalu::testing::closed_port()) + "/";
  auto server = handler();
  const OpenedPage o = open(server);
  ASSERT_FALSE(o.page_id.empty());

  // Text compares exactly, TextPrefix checks the start, and TextRegex matches the whole text and
  // keeps it as a generated file path. Error and ErrorRegex expect an internal error, while
  // Invalid expects invalid params.
  enum Kind { Text, TextPrefix, TextRegex, Error, ErrorRegex, Invalid };
  struct Row {
    std::string tool;
    json args;
    Kind kind;
    std::string want;
  };
  // ECMAScript `.` stops at newlines, so this class is used to match across the multi-line error
  // texts.
  const std::string any = "[\\s\\S]*";
  // Rows run in order on one page, so the first row's navigation decides what the next rows read.
  // A named screenshot path that is empty, a directory, has a missing parent or contains a NUL
  // fails with the OS error text and writes nothing. js_evaluate of an object gives "undefined"
  // where js_execute gives pretty JSON with sorted keys. js_evaluate_async gives null when the
  // body returns nothing.
  const std::vector<Row> rows = {
      {"page_navigate", {{"url", url}}, Text, "Navigated to: " + url},
      {"page_url", json::object(), Text, url},
      {"page_title", json::object(), Text, "Tools page"},
      {"page_content", json::object(), Text,
       "<!DOCTYPE html><html><head><title>Tools page</title></head><body><p>hi</p></body></html>"},
      {"page_screenshot", json::object(), TextPrefix, "data:image/png;base64,iVBORw0KGgo"},
      {"page_screenshot", {{"full_page", nullptr}}, TextPrefix, "data:image/png;base64,iVBORw0KGgo"},
      {"page_screenshot", {{"full_page", true}}, TextPrefix, "data:image/png;base64,iVBORw0KGgo"},
      {"page_screenshot", {{"full_page", "true"}}, Invalid,
       "failed to deserialize parameters: invalid type: string \"true\", expected a boolean"},
      {"page_screenshot_save", {{"path", dir + "/shot.png"}}, Text, dir + "/shot.png"},
      {"page_screenshot_save", {{"path", ""}}, Error,
       "Failed to write screenshot: No such file or directory (os error 2)"},
      {"page_screenshot_save", {{"path", dir + "/missing/shot.png"}}, Error,
       "Failed to write screenshot: No such file or directory (os error 2)"},
      {"page_screenshot_save", {{"path", dir}}, Error, "Failed to write screenshot: Is a directory (os error 21)"},
      // The system would stop reading the path at the NUL and write <dir>/cut.
      {"page_screenshot_save", {{"path", dir + "/cut" + std::string(1, '\0') + "x.png"}}, Error,
       "Failed to write screenshot: the path holds a NUL character"},
      {"page_screenshot_save", {{"path", nullptr}, {"full_page", false}}, TextRegex, "/tmp/dalu_browser-[0-9]+\\.png"},
      {"page_pdf", json::object(), TextPrefix, "data:application/pdf;base64,JVBERi0"},
      {"js_evaluate", {{"expression", "'abc'"}}, Text, "\"abc\""},
      {"js_evaluate", {{"expression", "document.title"}}, Text, "\"Tools page\""},
      {"js_evaluate", {{"expression", "6 * 7"}}, Text, "42"},
      {"js_evaluate", {{"expression", "({a: 1})"}}, Text, "undefined"},
      {"js_evaluate", {{"expression", "1 +"}}, ErrorRegex, "JavaScript error: " + any + "SyntaxError" + any},
      {"js_evaluate", {{"expression", 5}}, Invalid,
       "failed to deserialize parameters: invalid type: integer `5`, expected a string"},
      {"js_execute", {{"expression", "({b: 1, a: [1, 2], c: {}, d: []})"}}, Text,
       "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1,\n  \"c\": {},\n  \"d\": []\n}"},
      {"js_execute", {{"expression", "undefined"}}, Text, "null"},
      {"js_execute", {{"expression", "'line\\nbreak'"}}, Text, "\"line\\nbreak\""},
      {"js_execute", {{"expression", "throw new Error('boom-3')"}}, ErrorRegex,
       "JavaScript error: ExceptionDetails " + any + "boom-3" + any},
      {"js_evaluate_async", {{"expression", "return 1 + 1"}}, Text, "2"},
      {"js_evaluate_async", {{"expression", "1 + 1"}}, Text, "null"},
      {"js_evaluate_async", {{"expression", "return {z: 1, y: 'x'}; // ends in a comment"}}, Text,
       "{\n  \"y\": \"x\",\n  \"z\": 1\n}"},
      {"js_evaluate_async", {{"expression", "await Promise.reject(new Error('nope-4'))"}}, ErrorRegex,
       "JavaScript error: " + any + "nope-4" + any},
      {"page_navigate", {{"url", dead}}, Error, "Navigation error: net::ERR_CONNECTION_REFUSED"},
      {"page_navigate_back", json::object(), Text, "Navigated back"},
      {"page_navigate_forward", json::object(), Text, "Navigated forward"},
      {"page_navigate", json::object(), Invalid, "failed to deserialize parameters: missing field `url`"},
  };
  std::vector<std::string> made;
  for (const Row& row : rows) {
    const std::string args = on(o, row.args);
    const ToolResult r = call(server, row.tool, args);
    const std::string where = row.tool + " " + args;
    if (row.kind == Text || row.kind == TextPrefix || row.kind == TextRegex) {
      ASSERT_TRUE(r.ok()) << where << ": " << r.error().message;
      if (row.kind == Text) EXPECT_EQ(r.text(), row.want) << where;
      // A prefix check is enough for image data; only the first 80 characters are printed on a
      // mismatch.
      if (row.kind == TextPrefix) EXPECT_EQ(r.text().rfind(row.want, 0), 0u) << where << ": " << r.text().substr(0, 80);
      if (row.kind == TextRegex) {
        EXPECT_TRUE(std::regex_match(r.text(), std::regex(row.want))) << where << ": " << r.text();
        // The generated file's path is kept so its contents can be checked and the file removed.
        made.push_back(r.text());
      }
    } else {
      ASSERT_FALSE(r.ok()) << where << ": " << r.text().substr(0, 200);
      // Only argument failures are kInvalidParams; everything that reaches the tool body fails as
      // kInternalError.
      EXPECT_EQ(r.error().code, row.kind == Invalid ? kInvalidParams : kInternalError) << where;
      if (row.kind == ErrorRegex) {
        EXPECT_TRUE(std::regex_match(r.error().message, std::regex(row.want))) << where << ": " << r.error().message;
      } else {
        EXPECT_EQ(r.error().message, row.want) << where;
      }
    }
  }
  // The saved files hold PNG images; a named file is written even for a small image.
  EXPECT_EQ(file_head(dir + "/shot.png", 8), kPngSignature);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(file_head(made[0], 8), kPngSignature);
  fs::remove(made[0]);
  // A missing parent directory is not created, and the NUL row wrote nothing under the shortened
  // name.
  EXPECT_FALSE(fs::exists(dir + "/missing"));
  EXPECT_FALSE(fs::exists(dir + "/cut"));

  // Only the successful navigation and the screenshots were recorded, after the page's creation.
  auto entries = log_->entries();
  // Six rows: browser_create and page_create from open(), the successful navigation, and the three
  // page_screenshot calls. The first two screenshots, with full_page absent or null, are
  // summarised as "viewport". Failed navigation, history moves, saves, PDF and scripts add
  // nothing.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[2].command, "page_navigate");
  EXPECT_EQ(entries[2].args_summary, url);
  EXPECT_EQ(entries[2].page_id, o.page_id);
  for (int i : {3, 4, 5}) {
    EXPECT_EQ(entries[i].command, "page_screenshot");
    EXPECT_EQ(entries[i].args_summary, i == 5 ? "full_page" : "viewport");
  }

  // Every tool looks the browser up, then the page.
  const std::vector<std::pair<std::string, json>> tools = {
      {"page_navigate", {{"url", url}}}, {"page_navigate_back", {}}, {"page_navigate_forward", {}},
      {"page_url", {}}, {"page_title", {}}, {"page_content", {}}, {"page_screenshot", {}},
      {"page_screenshot_save", {}}, {"page_pdf", {}}, {"js_execute", {{"expression", "1"}}},
      {"js_evaluate", {{"expression", "1"}}}, {"js_evaluate_async", {{"expression", "1"}}}};
  for (const auto& [tool, extra] : tools) {
    // A `{}` inside the pair's braced list makes a JSON null, not an object, so it is replaced
    // before ids are assigned.
    json args = extra.is_null() ? json::object() : extra;
    args["browser_id"] = "no-browser";
    args["page_id"] = o.page_id;
    EXPECT_EQ(failure(server, tool, args.dump()), (CallError{kInternalError, "Browser not found: no-browser"})) << tool;
    args["browser_id"] = o.browser_id;
    args["page_id"] = "no-page";
    EXPECT_EQ(failure(server, tool, args.dump()), (CallError{kInternalError, "Page not found: no-page"})) << tool;
  }
  // The look-up failures add no rows.
  EXPECT_EQ(log_->entries().size(), 6u);
}

TEST_F(PageToolsTest, HistoryMovesSucceedAlsoBackToTheBlankFirstEntry) {
  pages_.set("/one", "<title>one</title>");
  pages_.set("/two", "<title>two</title>");
  auto server = handler();
  // A page opened without a url starts on about:blank with an empty title, which becomes the first
  // history entry.
  const OpenedPage o = open(server);  // first entry: about:blank
  EXPECT_EQ(text(server, "page_url", on(o)), "about:blank");
  EXPECT_EQ(text(server, "page_title", on(o)), "");
  text(server, "page_navigate", on(o, {{"url", pages_.url("/one")}}));
  text(server, "page_navigate", on(o, {{"url", pages_.url("/two")}}));

  EXPECT_EQ(text(server, "page_navigate_back", on(o)), "Navigated back");
  // A history move is only started by the tool, so the test polls until the URL changes.
  EXPECT_EQ(url_becomes(server, o, pages_.url("/one")), pages_.url("/one"));
  EXPECT_EQ(text(server, "page_navigate_forward", on(o)), "Navigated forward");
  EXPECT_EQ(url_becomes(server, o, pages_.url("/two")), pages_.url("/two"));
  EXPECT_EQ(text(server, "page_navigate_back", on(o)), "Navigated back");
  EXPECT_EQ(url_becomes(server, o, pages_.url("/one")), pages_.url("/one"));
  // Back onto about:blank: the browser answers the script as if the page had gone away.
  EXPECT_EQ(text(server, "page_navigate_back", on(o)), "Navigated back");
  EXPECT_EQ(url_becomes(server, o, "about:blank"), "about:blank");
  // Nothing further back: the same answer, the page stays.
  EXPECT_EQ(text(server, "page_navigate_back", on(o)), "Navigated back");
  EXPECT_EQ(text(server, "page_url", on(o)), "about:blank");
}

TEST_F(PageToolsTest, AScriptThatNeverEndsCostsOnlyItsPageTheCommandLimit) {
  pages_.set("/busy", "<title>busy</title>");
  auto server = handler();
  const OpenedPage busy = open(server, pages_.url("/busy"));
  json other_args{{"browser_id", busy.browser_id}, {"url", "data:text/html,<title>other</title>"}};
  const std::string other_page = text(server, "page_create", other_args.dump()).substr(22, 36);
  const OpenedPage other{busy.browser_id, other_page};

  // The command limit is set globally to 2 seconds while the script spins for 6, so that command
  // must time out.
  cdp::Connection::set_command_timeout(std::chrono::seconds(2));
  // Busy for longer than the limit, then free again so the page can be closed.
  auto hung = std::async(std::launch::async, [&] {
    auto s = handler();
    // The call runs on another thread with its own handler, so the main thread can issue calls
    // while this one waits.
    return call(s, "js_evaluate", on(busy, {{"expression", "const end = Date.now() + 6000; while (Date.now() < end) {} 1"}}));
  });
  // The pause lets the busy script start before the other page is queried.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Meanwhile the other page and the service answer.
  EXPECT_EQ(text(server, "js_evaluate", on(other, {{"expression", "document.title"}})), "\"other\"");
  EXPECT_EQ(text(server, "browser_list"), "Active browsers (1/1 max):\n" + busy.browser_id);
  const ToolResult r = hung.get();
  // The 30-second limit is restored before any assertion can return early from the test.
  cdp::Connection::set_command_timeout(std::chrono::seconds(30));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (CallError{kInternalError, "JavaScript error: Request timed out."}));
}

TEST_F(PageToolsTest, AFullPageImageOfTensOfMegabytesIsSaved) {
  // A 1920x3000 noise page is used to produce a full-page image too large to return inline.
  pages_.set("/noise", dalu::testing::noise_page(1920, 3000));
  auto server = handler();
  const OpenedPage o = open(server, pages_.url("/noise"));
  // Encoding and reading the image takes long on a loaded machine and under the sanitizers;
  // what is checked here is where it goes, not how fast it comes.
  cdp::Connection::set_command_timeout(std::chrono::seconds(120));
  const std::string answer = text(server, "page_screenshot", on(o, {{"full_page", true}}));
  cdp::Connection::set_command_timeout(std::chrono::seconds(30));
  std::smatch m;
  // Past the 100KB Base64 threshold, the tool saves the image to a generated file and answers with
  // its path instead of the data.
  ASSERT_TRUE(std::regex_match(answer, m,
                               std::regex("Screenshot saved to (/tmp/dalu_browser-[0-9]+\\.png) \\(base64 exceeded "
                                          "100KB threshold\\)")))
      << answer.substr(0, 200);
  const std::string saved = m[1];
  EXPECT_EQ(file_head(saved, 8), kPngSignature);
  // 15 MiB of file is 20 MiB once Base64 grows it by 4/3.
  EXPECT_GT(fs::file_size(saved), 15u << 20);  // over 20 MiB as Base64
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // The generated file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  fs::remove(saved);

  const std::string named = files_.path().string() + "/noise.png";
  // The save tool writes the same large image to the named path and answers with that path.
  EXPECT_EQ(text(server, "page_screenshot_save", on(o, {{"path", named}, {"full_page", true}})), named);
  EXPECT_GT(fs::file_size(named), 15u << 20);
}

}  // namespace
}  // namespace dalu::mcp
