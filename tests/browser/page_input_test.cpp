// Keyboard input, dialogs, element input and element scripts of a page, against real Chromium and
// loopback pages.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/instance.hpp"
#include "cdp/connection.hpp"
#include "cdp/page.hpp"
#include "shared_browser.hpp"

using namespace dalu::browser;
using nlohmann::json;
using std::chrono::steady_clock;

namespace {

// Records every keyboard, mouse, form and drag event the page sees in window.__events.
constexpr const char* kRecorder = R"(<script>
window.__events = [];
const note = (e) => window.__events.push({
  type: e.type, target: e.target.id || e.target.localName, key: e.key, code: e.code, keyCode: e.keyCode,
  x: e.clientX, y: e.clientY, data: e.dataTransfer ? 'dt' : undefined });
for (const t of ['keydown', 'keyup', 'keypress', 'mousedown', 'mouseup', 'click', 'mouseenter', 'mouseover',
                 'mousemove', 'input', 'change', 'dragstart', 'dragover', 'drop', 'dragend']) {
  document.addEventListener(t, note, true);
}
</script>)";

std::string page_with(const std::string& body) {
  return std::string("<!doctype html><html><head><meta charset=utf-8>") + kRecorder + "</head><body>" + body +
         "</body></html>";
}

class PageInputTest : public dalu::testing::SharedBrowserTest {
 protected:
  // A fresh page showing `body` (with the event recorder).
  PageHandle open(const std::string& body) {
    const std::string path = "/p" + std::to_string(++pages_);
    server_->set(path, page_with(body));
    auto page = rt_->run(browser_->new_page(server_->url(path)));
    EXPECT_TRUE(page) << page.error().to_string();
    return *page;
  }

  json js(const PageHandle& page, const std::string& expression) {
    auto value = rt_->run(page.execute(expression));
    EXPECT_TRUE(value) << expression << ": " << value.error().to_string();
    return value ? *value : json();
  }
  json events(const PageHandle& page, const std::string& type) {
    return js(page, "window.__events.filter(e => e.type === '" + type + "')");
  }

  static inline int pages_ = 0;
};

TEST_F(PageInputTest, KeyPressNamedSingleByteAndUnknown) {
  auto page = open("<input id=field autofocus>");
  js(page, "document.getElementById('field').focus()");
  struct Case {
    const char* key;
    const char* code;  // as the page reports it: a one-byte key's own code is no keyboard code
    int key_code;
  };
  const Case pressed[] = {
      {"Enter", "Enter", 13}, {"Shift", "ShiftLeft", 16}, {"a", "", 97},  {"A", "", 65},
      {"1", "", 49},          {"Escape", "Escape", 27},   {"Meta", "MetaLeft", 91},
  };
  for (const auto& c : pressed) {
    js(page, "window.__events = []");
    auto done = rt_->run(page.press_key(c.key));
    ASSERT_TRUE(done) << c.key << ": " << done.error().to_string();
    auto down = events(page, "keydown");
    auto up = events(page, "keyup");
    ASSERT_EQ(down.size(), 1u) << c.key;
    ASSERT_EQ(up.size(), 1u) << c.key;
    EXPECT_EQ(down[0]["key"], c.key);
    EXPECT_EQ(down[0]["code"], c.code);
    EXPECT_EQ(down[0]["keyCode"], c.key_code) << c.key;
    EXPECT_EQ(up[0]["code"], c.code);
  }
  // One-byte keys carry their text: "a", "A" and "1" were typed, the named keys without text were not.
  EXPECT_EQ(js(page, "document.getElementById('field').value"), "aA1");

  const std::string unknown[] = {"enter", "\xc3\xa9", "", "F5", "Insert", "Control+a", "Tab "};
  for (const auto& key : unknown) {
    js(page, "window.__events = []");
    auto refused = rt_->run(page.press_key(key));
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().to_string(), "Page error: Unknown key: " + key);
    EXPECT_EQ(js(page, "window.__events.length"), 0) << key;
  }
}

TEST_F(PageInputTest, TypingGoesToTheNamedElement) {
  auto page = open("<input id=a><input id=b><input id=pw type=password><div id=plain>x</div>"
                   "<input id=off disabled><div id=edit contenteditable></div>");
  struct Case {
    std::string focus;  // element focused first ("" for none)
    std::string selector;
    std::string text;
    std::string error;  // expected error text, "" for success
    std::string a, b;   // values of #a and #b afterwards
  };
  const Case cases[] = {
      {"a", "#a", "Hello, World!", "", "Hello, World!", ""},
      {"a", "#b", "to b", "", "", "to b"},  // the named element takes the focus from #a
      {"", "#a", "found", "", "found", ""},  // nothing focused before
      {"a", "#a", "", "", "", ""},
      {"a", "#a", "ab\ncd", "Page error: Key not found: \n", "ab", ""},
      {"b", "#a", "x\xc3\xa9y", "Page error: Key not found: \xc3\xa9", "x", ""},
      {"a", "#a", "~`!@#$%^&*()_+-={}[]|\\:;\"'<>,.?/ 09AZaz", "", "~`!@#$%^&*()_+-={}[]|\\:;\"'<>,.?/ 09AZaz", ""},
      {"a", "#missing", "x", "Element not found: #missing: ", "", ""},
      {"a", "##", "x", "Element not found: ##: ", "", ""},
      // Elements that cannot take the focus: nothing is typed anywhere.
      {"a", "#plain", "x", "Page error: #plain cannot take the keyboard focus: ", "", ""},
      {"a", "#off", "x", "Page error: #off cannot take the keyboard focus: ", "", ""},
  };
  for (const auto& c : cases) {
    js(page, "document.getElementById('a').value = ''; document.getElementById('b').value = '';"
             "document.activeElement && document.activeElement.blur();");
    if (!c.focus.empty()) js(page, "document.getElementById('" + c.focus + "').focus()");
    auto typed = rt_->run(page.type_text(c.selector, c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(typed) << c.text << ": " << typed.error().to_string();
    } else {
      ASSERT_FALSE(typed) << c.text;
      EXPECT_EQ(typed.error().to_string().substr(0, c.error.size()), c.error) << typed.error().to_string();
    }
    EXPECT_EQ(js(page, "document.getElementById('a').value"), c.a) << c.selector << " " << c.text;
    EXPECT_EQ(js(page, "document.getElementById('b').value"), c.b) << c.selector << " " << c.text;
  }
  EXPECT_EQ(js(page, "document.getElementById('plain').textContent"), "x");

  // "A" goes out as key A, code KeyA, key code 65, with its text, down and up.
  js(page, "window.__events = []; document.getElementById('a').focus()");
  ASSERT_TRUE(rt_->run(page.type_text("#a", "A")));
  auto down = events(page, "keydown");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0]["code"], "KeyA");
  EXPECT_EQ(down[0]["keyCode"], 65);
  EXPECT_EQ(events(page, "keyup").size(), 1u);

  // Whether the text went into a password input follows the named element, wherever the focus was.
  struct Password {
    std::string focus, selector;
    bool password;
  };
  const Password password_cases[] = {
      {"a", "#a", false}, {"pw", "#pw", true}, {"pw", "#a", false}, {"a", "#pw", true}, {"pw", "#edit", false}};
  for (const auto& c : password_cases) {
    js(page, "document.activeElement && document.activeElement.blur();");
    if (!c.focus.empty()) js(page, "document.getElementById('" + c.focus + "').focus()");
    auto typed = rt_->run(page.type_text(c.selector, "s3cret"));
    ASSERT_TRUE(typed) << c.selector;
    EXPECT_EQ(typed->password, c.password) << "focus " << c.focus << ", selector " << c.selector;
  }
  EXPECT_EQ(js(page, "document.getElementById('pw').value"), "s3crets3cret");
  EXPECT_EQ(js(page, "document.getElementById('edit').textContent"), "s3cret");
}

TEST_F(PageInputTest, ClickScrollsHiddenAndMissing) {
  auto page = open(
      "<button id=top onclick=\"window.__clicks=(window.__clicks||0)+1\">top</button>"
      "<div style='height:3000px'></div>"
      "<button id=far style='width:80px;height:40px'>far</button>"
      "<button id=hidden style='display:none'>hidden</button>"
      "<div id=cover style='position:fixed;left:0;top:0;width:300px;height:300px;z-index:9'></div>"
      "<button id=under style='position:fixed;left:10px;top:10px'>under</button>");
  js(page, "document.getElementById('cover').style.display = 'none'");

  // An element below the fold is scrolled to the centre first, then clicked at its centre.
  ASSERT_EQ(js(page, "window.scrollY"), 0);
  auto clicked = rt_->run(page.click("#far"));
  ASSERT_TRUE(clicked) << clicked.error().to_string();
  EXPECT_GT(js(page, "window.scrollY").get<double>(), 1000);
  auto clicks = events(page, "click");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0]["target"], "far");
  const json centre = js(page, "(() => { const r = document.getElementById('far').getBoundingClientRect();"
                               " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  EXPECT_NEAR(clicks[0]["x"].get<double>(), centre[0].get<double>(), 1.0);
  EXPECT_NEAR(clicks[0]["y"].get<double>(), centre[1].get<double>(), 1.0);
  EXPECT_EQ(js(page, "window.__events.filter(e => ['mousedown','mouseup','click'].includes(e.type)).map(e => e.type)"),
            json({"mousedown", "mouseup", "click"}));

  // The events go to the point: a covering element receives them.
  js(page, "window.__events = []; document.getElementById('cover').style.display = 'block'");
  ASSERT_TRUE(rt_->run(page.click("#under")));
  EXPECT_EQ(events(page, "click")[0]["target"], "cover");

  // An element clipped by a scrolling box is scrolled into view inside it.
  js(page, "document.getElementById('cover').style.display = 'none';"
           "document.body.insertAdjacentHTML('afterbegin', \"<div id=box style='height:60px;overflow:auto'>"
           "<div style='height:400px'></div><button id=inner>inner</button></div>\"); window.scrollTo(0, 0);"
           "window.__events = []");
  ASSERT_TRUE(rt_->run(page.click("#inner")));
  EXPECT_GT(js(page, "document.getElementById('box').scrollTop").get<double>(), 300);
  EXPECT_EQ(events(page, "click")[0]["target"], "inner");

  // A page that is not the browser's front tab is clicked as promptly (it renders no frames) as
  // while it was in front: the bound follows that click on a slow machine.
  auto start = steady_clock::now();
  ASSERT_TRUE(rt_->run(page.click("#top")));
  const auto in_front = steady_clock::now() - start;
  (void)open("<p>front</p>");
  js(page, "window.__events = []");
  start = steady_clock::now();
  ASSERT_TRUE(rt_->run(page.click("#top")));
  EXPECT_LT(steady_clock::now() - start, std::max<steady_clock::duration>(std::chrono::seconds(3), 3 * in_front));
  EXPECT_EQ(events(page, "click").size(), 1u);

  struct Failure {
    const char* selector;
    const char* error_start;
  };
  const Failure failures[] = {
      {"#hidden", "Page error: Node is either not visible or not an HTMLElement"},
      {"#nope", "Element not found: #nope: "},
      {"##", "Element not found: ##: "},
      {"", "Element not found: : "},
  };
  for (const auto& f : failures) {
    auto failed = rt_->run(page.click(f.selector));
    ASSERT_FALSE(failed) << f.selector;
    const std::string text = failed.error().to_string();
    EXPECT_EQ(text.substr(0, std::string(f.error_start).size()), f.error_start) << text;
  }
}

TEST_F(PageInputTest, WaitForSelector) {
  auto page = open("<p id=here>here</p>");
  struct Case {
    std::string selector;
    std::uint64_t timeout_ms;
    bool found;
  };
  const Case cases[] = {
      {"#here", 30000, true},
      {"#here", std::numeric_limits<std::uint64_t>::max(), true},  // saturates, never "already timed out"
      {"#here", 0, false},                                         // fails before any look
      {"#missing", 300, false},
      {"##", 300, false},  // a refused selector only ever times out
  };
  for (const auto& c : cases) {
    auto waited = rt_->run(page.wait_for_selector(c.selector, c.timeout_ms));
    EXPECT_EQ(static_cast<bool>(waited), c.found) << c.selector << " " << c.timeout_ms;
    if (!waited) {
      EXPECT_EQ(waited.error().to_string(), "Timeout: Timeout waiting for selector: " + c.selector);
    }
  }

  // An element that appears 250 ms later is found by a later look.
  js(page, "setTimeout(() => { const d = document.createElement('div'); d.id = 'late';"
           " document.body.appendChild(d); }, 250)");
  const auto start = steady_clock::now();
  ASSERT_TRUE(rt_->run(page.wait_for_selector("#late", 20000)));
  EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(PageInputTest, ConcurrentClicksWhileAWaitPolls) {
  auto page = open("<button id=b onclick=\"window.__n=(window.__n||0)+1\">b</button>");
  // The wait keeps asking for the document while the clicks look their element up.
  auto waiting = std::async(std::launch::async, [&] { return rt_->run(page.wait_for_selector("#never", 4000)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::vector<std::future<Result<void>>> clicks;
  for (int i = 0; i < 20; ++i) {
    clicks.push_back(std::async(std::launch::async, [&] { return rt_->run(page.click("#b")); }));
  }
  for (auto& c : clicks) {
    auto r = c.get();
    EXPECT_TRUE(r) << r.error().to_string();
  }
  EXPECT_FALSE(waiting.get());
  // Each click happened; the mouse events of concurrent clicks may interleave, so the page can
  // count fewer click events than clicks.
  EXPECT_GE(js(page, "window.__n").get<int>(), 1);
}

TEST_F(PageInputTest, DialogsOpenedByInputAnswerPromptly) {
  auto page = open(
      "<button id=alert onclick=\"alert('hi')\">alert</button>"
      "<button id=prompt onclick=\"window.__answer = prompt('name?')\">prompt</button>"
      "<input id=field onkeydown=\"window.__confirmed = confirm('sure?')\">");
  // Without a dialog the answers are the browser's refusals.
  auto none = rt_->run(page.dialog_dismiss());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string().rfind("Page error: ", 0), 0u) << none.error().to_string();
  EXPECT_FALSE(rt_->run(page.dialog_accept(std::nullopt)));

  // Input that opens a dialog answers long before the command limit, made wide here so that no
  // slow machine comes near it.
  dalu::cdp::Connection::set_command_timeout(std::chrono::minutes(2));
  auto start = steady_clock::now();
  auto clicked = rt_->run(page.click("#alert"));
  ASSERT_TRUE(clicked) << clicked.error().to_string();
  EXPECT_LT(steady_clock::now() - start, std::chrono::minutes(1));
  ASSERT_TRUE(rt_->run(page.dialog_accept(std::nullopt)));

  ASSERT_TRUE(rt_->run(page.click("#prompt")));
  ASSERT_TRUE(rt_->run(page.dialog_accept(std::string("it's \"me\""))));
  EXPECT_EQ(js(page, "window.__answer"), "it's \"me\"");
  ASSERT_TRUE(rt_->run(page.click("#prompt")));
  ASSERT_TRUE(rt_->run(page.dialog_accept(std::string())));
  EXPECT_EQ(js(page, "window.__answer"), "");

  js(page, "document.getElementById('field').focus()");
  start = steady_clock::now();
  ASSERT_TRUE(rt_->run(page.press_key("Enter")));
  EXPECT_LT(steady_clock::now() - start, std::chrono::minutes(1));
  dalu::cdp::Connection::set_command_timeout(std::chrono::seconds(30));
  ASSERT_TRUE(rt_->run(page.dialog_dismiss()));
  EXPECT_EQ(js(page, "window.__confirmed"), false);
  // The page answers again, and keys work as before.
  js(page, "document.getElementById('field').onkeydown = null; window.__events = []");
  ASSERT_TRUE(rt_->run(page.press_key("x")));
  EXPECT_EQ(js(page, "document.getElementById('field').value"), "x");
}

TEST_F(PageInputTest, UploadFile) {
  const auto file = std::filesystem::temp_directory_path() / "upload me.txt";
  std::ofstream(file) << "hello";
  auto page = open("<input id=file type=file><input id=text>");
  ASSERT_TRUE(rt_->run(page.upload_file("#file", file.string())));
  EXPECT_EQ(js(page, "document.getElementById('file').files[0].name"), "upload me.txt");
  EXPECT_EQ(js(page, "document.getElementById('file').files[0].size"), 5);

  struct Failure {
    const char* selector;
    const char* error_start;
  };
  const Failure failures[] = {
      {"#text", "Page error: "},          // not a file input: the browser refuses
      {"#none", "Page error: "},          // no match: node id 0, refused by the browser
      {"##", "Element not found: ##: "},  // a refused selector fails the query
  };
  for (const auto& f : failures) {
    auto failed = rt_->run(page.upload_file(f.selector, file.string()));
    ASSERT_FALSE(failed) << f.selector;
    const std::string text = failed.error().to_string();
    EXPECT_EQ(text.rfind(f.error_start, 0), 0u) << text;
  }

  // Only a readable regular file is handed to the browser, which would give the page an empty file
  // for anything else; the file input keeps what it held.
  const std::string dir = std::filesystem::temp_directory_path().string();
  const std::string missing = dir + "/not here.txt";
  const std::string cut = file.string() + std::string(1, '\0') + "x";  // the system would read up to the NUL
  struct Refusal {
    std::string path, error;
  };
  const Refusal refusals[] = {
      {"", "Page error: cannot upload '': the path is empty"},
      {missing, "Page error: cannot upload '" + missing + "': No such file or directory"},
      {dir, "Page error: cannot upload '" + dir + "': it is a directory"},
      {"/dev/null", "Page error: cannot upload '/dev/null': it is not a regular file"},
      {cut, "Page error: cannot upload '" + cut + "': the path holds a NUL character"},
  };
  for (const auto& r : refusals) {
    auto refused = rt_->run(page.upload_file("#file", r.path));
    ASSERT_FALSE(refused) << r.path;
    EXPECT_EQ(refused.error().to_string(), r.error);
    EXPECT_EQ(js(page, "[...document.getElementById('file').files].map(f => f.name + ' ' + f.size)"),
              json::array({"upload me.txt 5"}));
  }
}

TEST_F(PageInputTest, ElementScriptsTakeAnyText) {
  // Selectors with quotes, backslashes and CSS escapes; values with quotes, backslashes, a line
  // break and non-ASCII text.
  auto page = open(
      "<input id='a:b' value='abc'><textarea id=t></textarea>"
      "<select id=s><option value=one>1</option><option value=\"it's\">2</option></select>"
      "<div id=box style='position:absolute;left:100px;top:50px;width:40px;height:20px' data-x='q\"\\'>text"
      "<b>bold</b></div><div id=drop style='position:absolute;left:300px;top:200px;width:10px;height:10px'></div>"
      "<span id=bare></span>");
  const std::string tricky = "it's \"quoted\" \\ back\\slash\nline two \u00e9\u4e2d \U0001F600 </script>";

  EXPECT_EQ(*rt_->run(page.get_value("#a\\:b")), "\"abc\"");
  EXPECT_EQ(*rt_->run(page.get_value("[id='a:b']")), "\"abc\"");
  EXPECT_EQ(*rt_->run(page.get_value("#missing")), "\"\"");

  // An input drops line breaks from its value; a textarea keeps them.
  std::string single_line = tricky;
  single_line.erase(single_line.find('\n'), 1);
  for (auto [selector, kept] : {std::pair{"#a\\:b", single_line}, std::pair{"#t", tricky}}) {
    js(page, "window.__events = []");
    ASSERT_TRUE(rt_->run(page.set_value(selector, tricky))) << selector;
    EXPECT_EQ(*rt_->run(page.get_value(selector)), json(kept).dump()) << selector;
    EXPECT_EQ(js(page, "window.__events.filter(e => e.type === 'input' || e.type === 'change').map(e => e.type)"),
              json({"input", "change"}));
  }
  // A select takes its own value setter.
  ASSERT_TRUE(rt_->run(page.set_value("#s", "it's")));
  EXPECT_EQ(*rt_->run(page.get_value("#s")), "\"it's\"");
  // Elements whose kind has no value setter are refused and left as they were, no event sent.
  js(page, "window.__events = []");
  for (const char* selector : {"#box", "#bare"}) {
    auto refused = rt_->run(page.set_value(selector, "v"));
    ASSERT_FALSE(refused) << selector;
    EXPECT_EQ(refused.error().kind(), Error::Kind::JavaScript);
    const std::string text = refused.error().to_string();
    EXPECT_NE(text.find("has no value to set"), std::string::npos) << text;
    EXPECT_EQ(js(page, std::string("'value' in document.querySelector('") + selector + "')"), false) << selector;
  }
  EXPECT_EQ(js(page, "window.__events.length"), 0);
  // A custom element keeps a value property of its own: that one is set.
  js(page, "customElements.define('x-field', class extends HTMLElement {"
           "  constructor() { super(); this.value = ''; } });"
           "document.body.append(Object.assign(document.createElement('x-field'), {id: 'custom'}))");
  ASSERT_TRUE(rt_->run(page.set_value("#custom", "mine")));
  EXPECT_EQ(js(page, "document.getElementById('custom').value"), "mine");
  // No match: nothing happens, no error.
  ASSERT_TRUE(rt_->run(page.set_value("#missing", tricky)));

  js(page, "window.__events = []");
  ASSERT_TRUE(rt_->run(page.hover("[data-x='q\"\\\\']")));
  auto hovered = js(page, "window.__events.map(e => [e.type, e.target, e.x, e.y])");
  EXPECT_EQ(hovered, json::parse(R"([["mouseenter","box",120,60],["mouseover","box",120,60],["mousemove","box",120,60]])"));

  js(page, "window.__events = []");
  ASSERT_TRUE(rt_->run(page.drag_and_drop("#box", "#drop")));
  auto dragged = js(page, "window.__events.map(e => [e.type, e.target, e.x, e.y, e.data])");
  EXPECT_EQ(dragged, json::parse(R"([["dragstart","box",120,60,"dt"],["dragover","drop",305,205,"dt"],)"
                                 R"(["drop","drop",305,205,"dt"],["dragend","box",305,205,"dt"]])"));

  auto info = rt_->run(page.get_element_info("#box"));
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->tag_name, "div");
  EXPECT_EQ(info->text_content, "textbold");
  EXPECT_EQ(info->inner_html, "text<b>bold</b>");
  ASSERT_EQ(info->attributes.size(), 3u);
  EXPECT_EQ(info->attributes[0], (std::pair<std::string, std::string>{"id", "box"}));
  EXPECT_EQ(info->attributes[2], (std::pair<std::string, std::string>{"data-x", "q\"\\"}));
  EXPECT_EQ(rt_->run(page.get_element_info("#bare"))->attributes.size(), 1u);

  // Failures: the thrown messages carry the selector as sent.
  auto hover_missing = rt_->run(page.hover("#it's"));
  ASSERT_FALSE(hover_missing);
  EXPECT_EQ(hover_missing.error().kind(), Error::Kind::JavaScript);
  auto drag_missing = rt_->run(page.drag_and_drop("#no-source", "#no-target"));
  ASSERT_FALSE(drag_missing);
  EXPECT_NE(drag_missing.error().to_string().find("Source element not found: #no-source"), std::string::npos);
  EXPECT_EQ(drag_missing.error().to_string().find("Target element"), std::string::npos);
  auto drag_target = rt_->run(page.drag_and_drop("#box", "#no-target"));
  ASSERT_FALSE(drag_target);
  EXPECT_NE(drag_target.error().to_string().find("Target element not found: #no-target"), std::string::npos);
  EXPECT_EQ(rt_->run(page.get_element_info("[id='it\\'s']")).error().to_string(), "Element not found: [id='it\\'s']");
  for (auto failed : {rt_->run(page.get_value("##")), rt_->run(page.get_value("'"))}) {
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Error::Kind::JavaScript);
  }
  EXPECT_EQ(js(page, "typeof window.__pwned"), "undefined");
}

}  // namespace
