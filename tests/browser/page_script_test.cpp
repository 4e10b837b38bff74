// Script evaluation, text splicing and the history, reading and capture operations of a page,
// against real Chromium and a loopback page.
#include <thread>

#include <gtest/gtest.h>

#include "browser/base64.hpp"
#include "browser/instance.hpp"
#include "browser/splice.hpp"
#include "cdp/page.hpp"
#include "shared_browser.hpp"

using namespace dalu::browser;
using nlohmann::json;

namespace {

// The fixture adds nothing of its own: open, rt_, server_ and browser_ come from
// SharedBrowserTest.
class PageScriptTest : public dalu::testing::SharedBrowserTest {
};

TEST_F(PageScriptTest, EvaluateExecuteAndAsyncResults) {
  auto page = open();
  struct Case {
    const char* expression;
    const char* evaluate;  // text of evaluate
    json execute;
  };
  // evaluate gives text only for primitives, with strings kept in JSON quotes; null, undefined,
  // NaN, objects and arrays all read as "undefined". execute gives JSON values instead, turning
  // null, undefined and NaN into null.
  const Case cases[] = {
      {"1 + 1", "2", 2},
      {"'abc'", "\"abc\"", "abc"},
      {"true", "true", true},
      {"null", "undefined", nullptr},
      {"undefined", "undefined", nullptr},
      {"({b: 1, a: [1, 2]})", "undefined", json{{"a", {1, 2}}, {"b", 1}}},
      {"[1, 2]", "undefined", json{1, 2}},
      {"0 / 0", "undefined", nullptr},
  };
  for (const auto& c : cases) {
    auto text = rt_->run(page.evaluate(c.expression));
    ASSERT_TRUE(text) << c.expression << ": " << text.error().to_string();
    EXPECT_EQ(*text, c.evaluate) << c.expression;
    auto value = rt_->run(page.execute(c.expression));
    ASSERT_TRUE(value) << c.expression;
    EXPECT_EQ(*value, c.execute) << c.expression;
  }
  // nlohmann::json keeps object keys sorted, so {b: 1, a: [1]} dumps with "a" first.
  auto keys = rt_->run(page.execute("({b: 1, a: [1]})"));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->dump(), R"({"a":[1],"b":1})");

  // evaluate_async runs its text as an async function body: return gives the result, await may
  // wait on timers, and a body with no return yields null.
  EXPECT_EQ(*rt_->run(page.evaluate_async("return 42;")), json(42));
  EXPECT_EQ(*rt_->run(page.evaluate_async("await new Promise(r => setTimeout(r, 100)); return 'late';")),
            json("late"));
  EXPECT_EQ(*rt_->run(page.evaluate_async("42;")), json(nullptr));
  // Code that ends in a line comment still closes.
  EXPECT_EQ(*rt_->run(page.evaluate_async("return 7; // the answer")), json(7));
}

TEST_F(PageScriptTest, FailuresCarryTheWholeExceptionDetail) {
  auto page = open();
  // A thrown error comes back as kind JavaScript, and its text holds the full exception details,
  // including the message and the class name.
  auto thrown = rt_->run(page.execute("throw new Error('boom-1')"));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind(), Error::Kind::JavaScript);
  const std::string text = thrown.error().to_string();
  EXPECT_EQ(text.rfind("JavaScript error: ExceptionDetails { exception_id: ", 0), 0u) << text;
  EXPECT_NE(text.find("boom-1"), std::string::npos);
  EXPECT_NE(text.find("class_name: Some(\"Error\")"), std::string::npos) << text;

  // A rejected promise in an async body fails the same way, carrying the rejection's message.
  auto rejected = rt_->run(page.evaluate_async("await Promise.reject(new Error('nope-2'));"));
  ASSERT_FALSE(rejected);
  EXPECT_NE(rejected.error().to_string().find("nope-2"), std::string::npos);

  // A syntax error is also reported as kind JavaScript rather than as a page error.
  auto unparsable = rt_->run(page.evaluate("1 +"));
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().kind(), Error::Kind::JavaScript);
}

TEST_F(PageScriptTest, SplicedTextArrivesIntact) {
  auto page = open();
  const std::string tricky = "it's \"quoted\" \\ back\\slash\nline two \u00e9\u4e2d \U0001F600 </script> ${x} `t`";
  // script_call must hand quotes, backslashes, line breaks, non-ASCII text, a closing script tag
  // and template markers to the function unchanged.
  auto echoed = rt_->run(page.execute(script_call("(text) => text", {tricky})));
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  EXPECT_EQ(*echoed, json(tricky));
  // The C++ literal "a\\b'c" is five characters (a, backslash, b, quote, c), so a faithful
  // JavaScript literal has length 5.
  auto length = rt_->run(page.execute("(" + js_string_literal("a\\b'c") + ").length"));
  ASSERT_TRUE(length);
  EXPECT_EQ(*length, json(5));
  // No text can end the literal: an attempt to break out stays a string.
  auto breakout = rt_->run(page.execute(script_call("(t) => typeof t", {"\"); window.__pwned = 1; (\""})));
  ASSERT_TRUE(breakout);
  EXPECT_EQ(*breakout, json("string"));
  // The breakout attempt never ran, so window.__pwned stays undefined, which execute returns as
  // null.
  EXPECT_EQ(*rt_->run(page.execute("window.__pwned")), json(nullptr));
}

TEST_F(PageScriptTest, ReadingAndHistory) {
  server_->set("/one", "<!DOCTYPE html><html><head><title>One</title></head><body>1</body></html>");
  // /two has no title element and no doctype, which the title and content checks below rely on.
  server_->set("/two", "<html><head></head><body>2</body></html>");
  auto page = open();
  EXPECT_EQ(*page.url(), "about:blank");
  // The first entry is about:blank: Chromium answers the history script of such a page as if
  // it failed while the page did go back.
  ASSERT_TRUE(rt_->run(page.navigate(server_->url("/one"))));
  ASSERT_TRUE(rt_->run(page.navigate(server_->url("/two"))));
  EXPECT_EQ(*rt_->run(page.title()), "");
  auto content = rt_->run(page.content());
  ASSERT_TRUE(content);
  EXPECT_EQ(content->rfind("<html><head></head><body>2", 0), 0u) << *content;

  ASSERT_TRUE(rt_->run(page.navigate_back()));
  // History moves after the call returns, so the URL is polled up to 600 times at 50 ms, about 30
  // seconds, before the check.
  for (int i = 0; i < 600 && *page.url() != server_->url("/one"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(*page.url(), server_->url("/one"));
  EXPECT_EQ(*rt_->run(page.title()), "One");
  content = rt_->run(page.content());
  EXPECT_EQ(content->rfind("<!DOCTYPE html><html><head><title>One</title>", 0), 0u) << *content;

  ASSERT_TRUE(rt_->run(page.navigate_forward()));
  for (int i = 0; i < 600 && *page.url() != server_->url("/two"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(*page.url(), server_->url("/two"));

  // Two steps back from /two reach the first entry, about:blank.
  ASSERT_TRUE(rt_->run(page.navigate_back()));
  ASSERT_TRUE(rt_->run(page.navigate_back()));
  for (int i = 0; i < 600 && *page.url() != "about:blank"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(*page.url(), "about:blank");
  // Nothing further back: still a success.
  EXPECT_TRUE(rt_->run(page.navigate_back()));
}

TEST_F(PageScriptTest, CaptureAndPrint) {
  auto page = open(server_->url("/"));
  auto bytes = rt_->run(page.screenshot());
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  // Raw screenshot bytes start with the 8-byte PNG signature, and the base64 form must decode to
  // the very same bytes.
  EXPECT_EQ(bytes->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto text = rt_->run(page.screenshot_base64(false));
  ASSERT_TRUE(text);
  EXPECT_EQ(*base64_decode(*text), *bytes);

  // The body is made 5000 px tall so the full-page capture covers more than the viewport.
  ASSERT_TRUE(rt_->run(page.execute("document.body.style.height = '5000px'")));
  auto full = rt_->run(page.screenshot_base64(true));
  ASSERT_TRUE(full);
  EXPECT_GT(full->size(), 0u);

  auto pdf = rt_->run(page.pdf_base64());
  ASSERT_TRUE(pdf);
  EXPECT_EQ(base64_decode(*pdf)->substr(0, 5), "%PDF-");

  // A closed tab: each operation fails with its own variant.
  ASSERT_TRUE(rt_->run(browser_->close_page(page.id())));
  // After the tab is closed each operation reports its own error kind: Screenshot for capture,
  // Page for PDF and title, JavaScript for execute.
  EXPECT_EQ(rt_->run(page.screenshot_base64(false)).error().kind(), Error::Kind::Screenshot);
  EXPECT_EQ(rt_->run(page.pdf_base64()).error().kind(), Error::Kind::Page);
  EXPECT_EQ(rt_->run(page.title()).error().kind(), Error::Kind::Page);
  EXPECT_EQ(rt_->run(page.execute("1")).error().kind(), Error::Kind::JavaScript);
}

TEST(Base64, DecodesPaddedTextAndRefusesTheRest) {
  EXPECT_EQ(*base64_decode(""), "");
  EXPECT_EQ(*base64_decode("TWFu"), "Man");
  EXPECT_EQ(*base64_decode("TWE="), "Ma");
  EXPECT_EQ(*base64_decode("TQ=="), "M");
  // Input must be padded to a multiple of four characters; bad characters, padding in the middle
  // or in excess, data after padding and leftover bits are refused, as in "TR==", whose last two
  // bits are 0001 after its one byte, and base64_valid agrees with base64_decode on each case.
  for (const char* bad : {"TWE", "TW=u", "T===", "TWF*", "TR==", "====", "TWE=TWE="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
    EXPECT_FALSE(base64_valid(bad)) << bad;
  }
}

}  // namespace
