// The MCP handler and the lifecycle tools against real Chromium.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <string>

#include "browser/activity.hpp"
#include "browser/pool.hpp"
#include "mcp/json_text.hpp"
#include "mcp/server.hpp"
#include "support/page_server.hpp"
#include "support/runtime.hpp"

namespace dalu::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Profiles and the start-up sweep stay inside a directory of this test.
class PrivateTmpdir {
 public:
  PrivateTmpdir() {
    path_ = fs::temp_directory_path() / ("dalu-mcp-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

 private:
  fs::path path_;
  std::optional<std::string> old_;
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    browser::PoolConfig config;
    config.max_browsers = 1;
    pool_ = browser::BrowserPool::create(rt_.executor(), config);
  }
  ~ServerTest() override { rt_.run(pool_->destroy_all()); }

  DaluBrowserServer handler(bool default_headless = true) {
    return DaluBrowserServer::with_activity_log(pool_, default_headless, log_);
  }

  ToolResult call(DaluBrowserServer& server, const std::string& name, const std::string& args = "{}") {
    auto parsed = parse_json(args);
    EXPECT_TRUE(parsed) << args;
    return rt_.run(server.call_tool(name, &*parsed));
  }

  std::string text(DaluBrowserServer& server, const std::string& name, const std::string& args = "{}") {
    auto r = call(server, name, args);
    EXPECT_TRUE(r.ok()) << name << " " << args << ": " << (r.ok() ? "" : r.error().message);
    return r.ok() ? r.text() : "";
  }

  CallError failure(DaluBrowserServer& server, const std::string& name, const std::string& args) {
    auto r = call(server, name, args);
    EXPECT_FALSE(r.ok()) << name << " " << args;
    return r.ok() ? CallError{} : r.error();
  }

  PrivateTmpdir tmp_;
  dalu::testing::Runtime rt_;
  std::shared_ptr<browser::BrowserPool> pool_;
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
  EXPECT_EQ(kInstructions.size(), 194u);

  const auto tools = server.list_tools();
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    ASSERT_EQ(t.size(), 3u);
    const ToolSpec* found = find_tool_spec(t["name"].get<std::string>());
    ASSERT_NE(found, nullptr);
    const ToolSpec& spec = *found;
    EXPECT_EQ(t["description"], spec.description);
    if (!spec.record.empty()) {
      EXPECT_EQ(t["inputSchema"]["title"], spec.record);
    }
  }
  // Every registered tool, in catalog order.
  std::vector<std::string> in_catalog;
  for (const auto& spec : kToolCatalog) {
    if (std::find(names.begin(), names.end(), spec.name) != names.end()) in_catalog.emplace_back(spec.name);
  }
  EXPECT_EQ(names, in_catalog);
  for (const char* name : {"browser_create", "browser_destroy", "browser_list", "page_create", "page_close",
                           "element_click", "element_type", "key_press", "dialog_accept", "file_upload"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  // Two handlers share the schema objects of this thread but not their registries.
  auto other = handler();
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
  ASSERT_TRUE(std::regex_match(created, m, std::regex("Created browser with ID: ([0-9a-f-]{36})"))) << created;
  const std::string id = m[1];

  // A second handler (as for the next MCP request) sees the same browsers.
  auto second = handler();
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
  const std::string blank = text(second, "page_create", R"({"browser_id":")" + id + R"(","url":null})");
  EXPECT_EQ(pool_->get_browser(id)->list_pages().size(), 2u);

  EXPECT_EQ(text(second, "page_close", R"({"browser_id":")" + id + R"(","page_id":")" + page_id + R"("})"),
            "Closed page: " + page_id);
  EXPECT_EQ(text(second, "page_close", R"({"browser_id":")" + id + R"(","page_id":"nope"})"), "Closed page: nope");
  EXPECT_EQ(pool_->get_browser(id)->list_pages().size(), 1u);

  // Failures: unknown browser, and a page whose first load fails; neither is recorded.
  for (const std::string tool : {"page_create", "page_close"}) {
    const CallError missing = failure(second, tool, R"({"browser_id":"gone","page_id":"p"})");
    EXPECT_EQ(missing, (CallError{kInternalError, "Browser not found: gone"})) << tool;
  }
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
  EXPECT_EQ(failure(visible, "Browser_list", "{}"), (CallError{kInvalidParams, "tool not found"}));
  EXPECT_EQ(log_->entries().size(), 1u);
  EXPECT_EQ(text(visible, "browser_destroy", R"({"browser_id":")" + id + R"("})"), "Destroyed browser: " + id);
}

}  // namespace
}  // namespace dalu::mcp
