// The element, keyboard, upload and dialog tools: answer texts, error texts and activity rows,
// against real Chromium and a loopback page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "browser/activity.hpp"
#include "browser/shared_browser.hpp"
#include "mcp/json_text.hpp"
#include "mcp/server.hpp"

namespace dalu::mcp {
namespace {

using nlohmann::json;

// The page offers a valued input, a password field and a textarea. It also has a button that sets
// a global flag and one that raises an alert, and a link with nested markup and three attributes
// for element_info. Finally there is an empty span, a draggable pair and a file input.
constexpr const char* kForm = R"html(<!doctype html><html><body>
<input id=name value=abc><input id=pw type=password><textarea id=notes></textarea>
<button id=go onclick="window.__clicked = true">go</button>
<button id=warn onclick="alert('careful')">warn</button>
<a id=link href="/x" class='c'>Link <b>text</b></a><span id=bare></span>
<div id=src draggable=true>s</div><div id=dst>d</div><input id=file type=file>
</body></html>)html";

// One browser for the suite; each test gets a fresh page of the form.
class ElementToolsTest : public dalu::testing::SharedPoolTest {
 protected:
  // Takes the page id out of page_create's answer text. The regex fixes that answer's wording, so
  // changing it fails every test here at setup.
  void SetUp() override {
    server_->set("/form", kForm);
    const std::string opened = text("page_create", {{"browser_id", browser_id_}, {"url", server_->url("/form")}});
    std::smatch m;
    ASSERT_TRUE(std::regex_match(opened, m, std::regex("Created page with ID: (\\S+) in browser: .*")));
    page_id_ = m[1];
  }
  // The page is closed only if the browser still exists, and the close must succeed.
  void TearDown() override {
    if (auto browser = pool_->get_browser(browser_id_)) EXPECT_TRUE(rt_->run(browser->close_page(page_id_)));
  }

  // A new server is built for each call over the shared pool and this fixture's log, so only the
  // pool and the log carry state from call to call.
  ToolResult call(const std::string& name, json args) {
    auto server = DaluBrowserServer::with_activity_log(pool_, true, log_);
    return rt_->run(server.call_tool(name, &args));
  }
  // Sets the fixture's browser and page ids on top of the tool's own arguments, overwriting any
  // ids the caller gave.
  json on_page(json more = json::object()) {
    more["browser_id"] = browser_id_;
    more["page_id"] = page_id_;
    return more;
  }
  // On failure the error message goes into the test output, and "" is returned so that the
  // caller's comparison fails as well.
  std::string text(const std::string& name, json args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok()) << name << " " << args << ": " << (r.ok() ? "" : r.error().message);
    return r.ok() ? r.text() : "";
  }
  // Returns the expression's value as JSON. js_execute's answer text is parsed as JSON when that
  // tool succeeds; otherwise the page object runs the expression directly.
  json js(const std::string& expression) {
    auto r = call("js_execute", on_page({{"expression", expression}}));
    if (r.ok()) return json::parse(r.text());
    // Without the script tools registered, ask the page directly.
    auto browser = pool_->get_browser(browser_id_);
    auto page = browser->get_page(page_id_);
    auto value = rt_->run(page->execute(expression));
    EXPECT_TRUE(value);
    return value ? *value : json();
  }

  std::shared_ptr<browser::ActivityLog> log_ = std::make_shared<browser::ActivityLog>(100);
  std::string page_id_;
};

TEST_F(ElementToolsTest, AnswerTexts) {
  // The name holds a space and an apostrophe. The full path must come back unchanged in the
  // answer, and the bare name in the page's file list.
  const auto file = std::filesystem::temp_directory_path() / "it's here.txt";
  std::ofstream(file) << "x";
  // Each case gives the exact answer text. element_info answers with JSON indented by two spaces,
  // attributes as name/value pairs in document order, and text_content with the nested <b>
  // flattened.
  struct Case {
    std::string tool;
    json args;  // besides browser_id and page_id
    std::string answer;
  };
  // The cases share one page and run in order, so #notes reads back what was typed or set before
  // it. The quotes, newline and backslash set on #notes return JSON-escaped. A missing element
  // reads as "", and setting it still reports success. Each #warn click leaves an alert open for
  // the dialog case after it.
  const Case cases[] = {
      {"element_click", {{"selector", "#go"}}, "Clicked element: #go"},
      {"element_get_value", {{"selector", "#name"}}, "\"abc\""},
      {"element_type", {{"selector", "#notes"}, {"text", "typed"}}, "Typed text into: #notes"},
      {"element_get_value", {{"selector", "#notes"}}, "\"typed\""},
      {"element_get_value", {{"selector", "#missing"}}, "\"\""},
      {"element_set_value", {{"selector", "#notes"}, {"value", "it's \"x\"\n\\"}}, "Set value for: #notes"},
      {"element_get_value", {{"selector", "#notes"}}, R"("it's \"x\"\n\\")"},
      {"element_set_value", {{"selector", "#missing"}, {"value", "v"}}, "Set value for: #missing"},
      {"element_info",
       {{"selector", "#link"}},
       "{\n  \"tag_name\": \"a\",\n  \"text_content\": \"Link text\",\n  \"inner_html\": \"Link <b>text</b>\",\n"
       "  \"attributes\": [\n    [\n      \"id\",\n      \"link\"\n    ],\n    [\n      \"href\",\n      \"/x\"\n    ],\n"
       "    [\n      \"class\",\n      \"c\"\n    ]\n  ]\n}"},
      {"element_info",
       {{"selector", "#bare"}},
       "{\n  \"tag_name\": \"span\",\n  \"text_content\": \"\",\n  \"inner_html\": \"\",\n  \"attributes\": [\n    [\n"
       "      \"id\",\n      \"bare\"\n    ]\n  ]\n}"},
      {"element_wait", {{"selector", "#go"}}, "Element found: #go"},
      {"element_wait", {{"selector", "#go"}, {"timeout_ms", nullptr}}, "Element found: #go"},
      {"element_wait", {{"selector", "#go"}, {"timeout_ms", 18446744073709551615ull}}, "Element found: #go"},
      {"element_hover", {{"selector", "[id='go']"}}, "Hovered over: [id='go']"},
      {"element_drag_drop", {{"source_selector", "#src"}, {"target_selector", "#dst"}}, "Dragged '#src' to '#dst'"},
      {"file_upload",
       {{"selector", "#file"}, {"file_path", file.string()}},
       "File '" + file.string() + "' uploaded to '#file'"},
      {"key_press", {{"key", "Enter"}}, "Pressed key: Enter"},
      {"element_click", {{"selector", "#warn"}}, "Clicked element: #warn"},
      {"dialog_accept", {{"prompt_text", nullptr}}, "Dialog accepted"},
      {"element_click", {{"selector", "#warn"}}, "Clicked element: #warn"},
      {"dialog_dismiss", json::object(), "Dialog dismissed"},
  };
  // A failing case prints its tool and arguments.
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.tool, on_page(c.args)), c.answer) << c.tool << " " << c.args;
  }
  // js returns parsed JSON, so the flag set by #go's handler compares directly with true.
  EXPECT_EQ(js("window.__clicked"), true);
  EXPECT_EQ(js("document.getElementById('file').files[0].name"), "it's here.txt");
}

// Every failure is an internal error, and only the start of its message is fixed. That start shows
// which step refused: the element look-up, the page script, the page layer or the wait.
TEST_F(ElementToolsTest, ErrorTexts) {
  const auto file = std::filesystem::temp_directory_path() / "upload.txt";
  std::ofstream(file) << "x";
  const std::string dir = std::filesystem::temp_directory_path().string();
  struct Case {
    std::string tool;
    json args;
    std::string message_start;
  };
  // timeout_ms 0 times out even for #go, which exists. Upload paths are checked before the
  // selector is used, so "##" makes no difference there. Key names must match exactly in case and
  // spacing, and the dialog tools fail when no dialog is open.
  const Case cases[] = {
      {"element_click", {{"selector", "#nope"}}, "Element not found: #nope: "},
      {"element_click", {{"selector", "##"}}, "Element not found: ##: "},
      {"element_type", {{"selector", "#nope"}, {"text", "x"}}, "Element not found: #nope: "},
      {"element_type", {{"selector", "#name"}, {"text", "a\tb"}}, "Page error: Key not found: \t"},
      {"element_wait", {{"selector", "#nope"}, {"timeout_ms", 0}}, "Timeout: Timeout waiting for selector: #nope"},
      {"element_wait", {{"selector", "#go"}, {"timeout_ms", 0}}, "Timeout: Timeout waiting for selector: #go"},
      {"element_info", {{"selector", "[data-q=\"it's\"]"}}, "Element not found: [data-q=\"it's\"]"},
      {"element_hover", {{"selector", "#nope"}}, "JavaScript error: "},
      {"element_drag_drop", {{"source_selector", "#a"}, {"target_selector", "#b"}}, "JavaScript error: "},
      {"element_get_value", {{"selector", "##"}}, "JavaScript error: "},
      {"file_upload", {{"selector", "#nope"}, {"file_path", file.string()}}, "Page error: "},
      {"file_upload", {{"selector", "##"}, {"file_path", file.string()}}, "Element not found: ##: "},
      // Refused before the browser is asked, whatever the selector.
      {"file_upload", {{"selector", "##"}, {"file_path", "/x"}},
       "Page error: cannot upload '/x': No such file or directory"},
      {"file_upload", {{"selector", "#file"}, {"file_path", dir}},
       "Page error: cannot upload '" + dir + "': it is a directory"},
      {"element_type", {{"selector", "#bare"}, {"text", "x"}}, "Page error: #bare cannot take the keyboard focus: "},
      {"element_set_value", {{"selector", "#src"}, {"value", "v"}}, "JavaScript error: "},
      {"key_press", {{"key", "enter"}}, "Page error: Unknown key: enter"},
      {"key_press", {{"key", "Tab "}}, "Page error: Unknown key: Tab "},
      {"dialog_accept", json::object(), "Page error: "},
      {"dialog_dismiss", json::object(), "Page error: "},
  };
  for (const auto& c : cases) {
    auto r = call(c.tool, on_page(c.args));
    ASSERT_FALSE(r.ok()) << c.tool << " " << c.args;
    EXPECT_EQ(r.error().code, kInternalError);
    EXPECT_EQ(r.error().message.substr(0, c.message_start.size()), c.message_start) << r.error().message;
  }
  // The thrown messages name what is missing.
  auto hover = call("element_hover", on_page({{"selector", "#nope"}}));
  // The hover, drag and set-value cases above only matched the "JavaScript error: " prefix. These
  // checks find the specific text further into each message.
  EXPECT_NE(hover.error().message.find("Element not found: #nope"), std::string::npos);
  auto drag = call("element_drag_drop", on_page({{"source_selector", "#a"}, {"target_selector", "#b"}}));
  EXPECT_NE(drag.error().message.find("Source element not found: #a"), std::string::npos);
  auto set = call("element_set_value", on_page({{"selector", "#src"}, {"value", "v"}}));
  EXPECT_NE(set.error().message.find("a <div> element has no value to set"), std::string::npos) << set.error().message;
  // The refused set added no value property to the div, and the refused uploads left the file
  // input empty.
  EXPECT_EQ(js("'value' in document.getElementById('src')"), false);
  EXPECT_EQ(js("document.getElementById('file').files.length"), 0);

  // Look-ups first, then the argument reading's refusals.
  for (const char* tool : {"element_click", "element_wait", "file_upload", "key_press", "dialog_dismiss"}) {
    // The arguments carry every field the listed tools need, so only the ids are wrong. An unknown
    // browser is reported before the page is looked up.
    json args = {{"browser_id", "nobody"}, {"page_id", page_id_}, {"selector", "#go"}, {"file_path", "/x"}, {"key", "a"}};
    EXPECT_EQ(call(tool, args).error().message, "Browser not found: nobody") << tool;
    args["browser_id"] = browser_id_;
    args["page_id"] = "no-page";
    EXPECT_EQ(call(tool, args).error().message, "Page not found: no-page") << tool;
  }
  // A negative timeout fails while the arguments are read, so it is reported as invalid params
  // rather than as an internal error.
  auto refused = call("element_wait", on_page({{"selector", "#go"}, {"timeout_ms", -1}}));
  EXPECT_EQ(refused.error().code, kInvalidParams);
  EXPECT_EQ(refused.error().message, "failed to deserialize parameters: invalid value: integer `-1`, expected u64");
  // With only the ids given, key_press fails for the missing key.
  EXPECT_EQ(call("key_press", on_page()).error().message, "failed to deserialize parameters: missing field `key`");
  // Failures record nothing.
  for (const auto& e : log_->entries()) EXPECT_NE(e.command, "element_click");
}

TEST_F(ElementToolsTest, ActivityOfClicksAndTyping) {
  // SetUp's page_create already went through the same log, so rows are counted from this point.
  const std::size_t before = log_->entries().size();
  text("element_click", on_page({{"selector", "#go"}}));
  text("element_type", on_page({{"selector", "#name"}, {"text", "say \"hi\""}}));
  // Empty text still records a row, shown as "".
  text("element_type", on_page({{"selector", "#name"}, {"text", ""}}));
  text("element_type", on_page({{"selector", "#pw"}, {"text", "hunter2"}}));
  // The password field holds the focus, but the text goes to the element named, and is shown.
  js("document.getElementById('pw').focus()");
  text("element_type", on_page({{"selector", "#notes"}, {"text", "s3cret"}}));
  text("key_press", on_page({{"key", "a"}}));  // records nothing

  auto entries = log_->entries();
  // Five element calls give five rows; the key press adds none.
  ASSERT_EQ(entries.size(), before + 5);
  struct Row {
    const char* command;
    const char* summary;
  };
  // The quotes inside say "hi" are recorded unescaped within the outer quotes. The #pw text is
  // masked as ***, while #notes, typed while the password field held the focus, is shown in full:
  // the mask follows the element named, not the focus.
  const Row rows[] = {
      {"element_click", "#go"},
      {"element_type", "#name \"say \"hi\"\""},
      {"element_type", "#name \"\""},
      {"element_type", "#pw \"***\""},
      {"element_type", "#notes \"s3cret\""},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& e = entries[before + i];
    EXPECT_EQ(e.command, rows[i].command);
    EXPECT_EQ(e.args_summary, rows[i].summary);
    EXPECT_EQ(e.browser_id, browser_id_);
    EXPECT_EQ(e.page_id, page_id_);
  }
  // Each text went to the element named; the key press went where the focus was left.
  EXPECT_EQ(js("document.getElementById('pw').value"), "hunter2");
  // Worked: "s3cret" typed into #notes plus the pressed "a" gives "s3creta".
  EXPECT_EQ(js("document.getElementById('notes').value"), "s3creta");
}

}  // namespace
}  // namespace dalu::mcp
