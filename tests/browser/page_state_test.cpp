// Cookies, viewport emulation, console and network capture, the network-idle wait and the
// accessibility views of a page, against real Chromium and loopback pages.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "browser/instance.hpp"
#include "cdp/page.hpp"
#include "shared_browser.hpp"

using namespace dalu::browser;
using nlohmann::json;

namespace {

// Fixture on the shared-browser suite. Every helper blocks on the suite's runtime until the
// browser answers, so each test reads as straight-line code.
class PageStateTest : public dalu::testing::SharedBrowserTest {
 protected:
  template <class T>
  T run(dalu::browser::Task<T> task) {
    // Hands the task to the shared runtime and returns its result unchanged, so errors stay inside
    // the returned value for the caller to check.
    return rt_->run(std::move(task));
  }

  // Evaluates an expression in the page. On failure it records a non-fatal failure with the
  // expression and error text, then returns a null json so the test goes on and fails at its own
  // comparisons.
  json js(const PageHandle& page, const std::string& expression) {
    auto value = run(page.execute(expression));
    EXPECT_TRUE(value) << expression << ": " << value.error().to_string();
    return value ? *value : json();
  }

  // Sends a DevTools method straight over the page's session, past the PageHandle wrappers. Tests
  // use it for what the handle does not offer, such as an HttpOnly cookie or a cookie read by URL.
  // On error it returns null json after a non-fatal failure.
  json raw(const PageHandle& page, const std::string& method, json params) {
    auto reply = run(page.cdp().call(method, std::move(params)));
    EXPECT_TRUE(reply) << method << ": " << reply.error().message;
    return reply ? *reply : json();
  }
};

// --- cookies ---------------------------------------------------------------------------------

TEST(CookieObjects, SevenKeysAndAFloatingExpiry) {
  // A cookie as the browser reports it, including priority, session and size, which cookie_to_json
  // is expected to drop.
  const json from_browser = json::parse(R"({"domain":"127.0.0.1","expires":-1,"httpOnly":true,"name":"a",
      "path":"/","priority":"Medium","secure":false,"session":true,"size":2,"value":"1"})");
  // The expected text keeps seven keys in ascending order and turns the integer expiry -1 into
  // -1.0, so the conversion must always write expires as a floating value.
  EXPECT_EQ(cookie_to_json(from_browser).dump(),
            R"({"domain":"127.0.0.1","expires":-1.0,"httpOnly":true,"name":"a","path":"/","secure":false,"value":"1"})");
  // 1.8e9 dumps as 1800000000.0: a large expiry stays a double but is written without an exponent.
  EXPECT_EQ(cookie_to_json(json{{"expires", 1.8e9}})["expires"].dump(), "1800000000.0");
  // A non-numeric expiry becomes null instead of failing the conversion.
  EXPECT_EQ(cookie_to_json(json{{"expires", "soon"}})["expires"], json(nullptr));

  // URLs with no host (about:blank, empty, data:, file:, blob:) map to localhost. The others map
  // to the lowercased host with user info, port, path, query and fragment stripped. IPv6 keeps its
  // brackets, and an @ after # is not taken as user info.
  const std::pair<const char*, const char*> domains[] = {
      {"about:blank", "localhost"},
      {"", "localhost"},
      {"data:text/html,<p>x</p>", "localhost"},
      {"file:///tmp/x.html", "localhost"},
      {"blob:http://127.0.0.1:80/x", "localhost"},
      {"http://127.0.0.1:8080/path?q#f", "127.0.0.1"},
      {"https://user:pw@Example.COM:81/", "example.com"},
      {"http://[::1]:8080/", "[::1]"},
      {"http://sub.localhost/#a@b", "sub.localhost"},
  };
  // Streaming the url into the failure message names the failing row.
  for (const auto& [url, domain] : domains) EXPECT_EQ(cookie_domain_of(url), domain) << url;
}

TEST_F(PageStateTest, CookiesSetReadAndDelete) {
  // Opening on the loopback server gives a page whose cookie domain is 127.0.0.1.
  auto page = open(server_->url("/"));
  // With no cookies, get_cookies yields the JSON text of an empty string, quotes included, not an
  // empty std::string.
  EXPECT_EQ(*run(page.get_cookies()), "\"\"");
  EXPECT_EQ(*run(page.get_all_cookies()), json::array());

  // The value holds a space, which must reach document.cookie unchanged as "plain=v 1".
  ASSERT_TRUE(run(page.set_cookie("plain", "v 1", std::nullopt, std::nullopt)));
  ASSERT_TRUE(run(page.set_cookie("deep", "2", std::nullopt, std::string("/"))));
  // A cookie only the browser shows: HttpOnly cookies are kept from scripts.
  raw(page, "Network.setCookie",
      {{"name", "secret"}, {"value", "s"}, {"domain", "127.0.0.1"}, {"path", "/"}, {"httpOnly", true}});

  auto all = run(page.get_all_cookies());
  ASSERT_TRUE(all);
  // Three cookies: two set through the handle and one through the raw protocol call.
  ASSERT_EQ(all->size(), 3u) << all->dump();
  for (const json& cookie : *all) {
    EXPECT_EQ(cookie["domain"], "127.0.0.1");
    EXPECT_EQ(cookie["path"], "/");
    // Session cookies report expires as -1, written as the float -1.0.
    EXPECT_EQ(cookie["expires"].dump(), "-1.0");
    // Only the cookie set with httpOnly carries the flag.
    EXPECT_EQ(cookie["httpOnly"], cookie["name"] == "secret");
  }
  // get_cookies shows what scripts see, so the HttpOnly cookie must be absent while plain appears.
  const std::string seen = *run(page.get_cookies());
  EXPECT_NE(seen.find("plain=v 1"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;

  ASSERT_TRUE(run(page.delete_cookie("plain")));
  ASSERT_TRUE(run(page.delete_cookie("secret")));
  // Deleting a name that was never set still succeeds: a delete with nothing to match is not an
  // error.
  ASSERT_TRUE(run(page.delete_cookie("never-set")));
  all = run(page.get_all_cookies());
  ASSERT_EQ(all->size(), 1u) << all->dump();
  EXPECT_EQ((*all)[0]["name"], "deep");

  // On a page without a host the cookie goes to "localhost".
  auto blank = open();
  // The blank page is on about:blank, so cookie_domain_of gives localhost as the cookie's domain.
  ASSERT_TRUE(run(blank.set_cookie("on_blank", "1", std::nullopt, std::nullopt)));
  // The blank page cannot show the cookie to scripts, so it is read through the protocol for the
  // localhost URL.
  json for_localhost = raw(blank, "Network.getCookies", {{"urls", {"http://localhost/"}}});
  ASSERT_EQ(for_localhost["cookies"].size(), 1u) << for_localhost;
  EXPECT_EQ(for_localhost["cookies"][0]["domain"], "localhost");
  ASSERT_TRUE(run(blank.delete_cookie("on_blank")));
  EXPECT_EQ(raw(blank, "Network.getCookies", {{"urls", {"http://localhost/"}}})["cookies"], json::array());

  // What the browser refuses is a page error with its own text.
  struct Refusal {
    std::string name;
    // nullopt lets the domain come from the page URL; an explicit string is passed through as
    // given, even when empty.
    std::optional<std::string> domain;
    std::string text;
  };
  // The first row's name holds a ';' that the browser refuses to sanitise. In the second, the
  // explicit empty domain leaves neither url nor domain. Each text is "Page error: " followed by
  // the browser's code and message.
  const Refusal refusals[] = {
      {"a;b", std::nullopt, "Page error: Error -32602: Sanitizing cookie failed"},
      {"a", std::string(""), "Page error: Error -32602: At least one of the url or domain needs to be specified"},
  };
  for (const auto& r : refusals) {
    auto refused = run(page.set_cookie(r.name, "1", r.domain, std::nullopt));
    ASSERT_FALSE(refused) << r.name;
    EXPECT_EQ(refused.error().to_string(), r.text);
  }
  // After the page closes, the handle still exists, but each of its calls below fails with
  // Kind::Page.
  ASSERT_TRUE(run(browser_->close_page(page.id())));
  auto gone = run(page.set_cookie("x", "1", std::string("127.0.0.1"), std::nullopt));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), Error::Kind::Page);
  EXPECT_EQ(run(page.get_all_cookies()).error().kind(), Error::Kind::Page);
  EXPECT_EQ(run(page.delete_cookie("x")).error().kind(), Error::Kind::Page);
}

// A cookie of the parent domain is what the page sees too; a delete that answered success must
// not leave it. The page lives at www.example.com, served by the test itself through request
// interception: nothing leaves the machine.
TEST_F(PageStateTest, DeleteReachesAParentDomainCookie) {
  auto page = open();
  auto session = page.cdp_ptr();
  // The listener is stored in the session, so capturing the shared_ptr itself would form a
  // reference cycle. The weak pointer avoids it, and a locked null means the session is gone.
  std::weak_ptr<dalu::cdp::Page> weak = session;
  // The listener sees every event of the session; only paused requests get an answer.
  session->add_listener([weak](std::string_view method, const json& params) {
    auto self = weak.lock();
    if (!self || method != "Fetch.requestPaused") return;
    // Fulfils the paused request with status 200, an HTML content type and a base64-encoded body,
    // as Fetch.fulfillRequest expects.
    json answer{{"requestId", params["requestId"]},
                {"responseCode", 200},
                {"responseHeaders", json::array({{{"name", "Content-Type"}, {"value", "text/html"}}})},
                {"body", "PGh0bWw+PGJvZHk+aGk8L2JvZHk+PC9odG1sPg=="}};
    // The listener is a plain callback and cannot await, so the reply runs in a coroutine spawned
    // on the session's executor. Capturing self by value keeps the session alive until the call
    // completes.
    boost::asio::co_spawn(
        self->executor(),
        [self, answer]() -> boost::asio::awaitable<void> { co_await self->call("Fetch.fulfillRequest", answer); },
        boost::asio::detached);
  });
  // Only requests matching this pattern pause; everything else goes to the network as usual.
  raw(page, "Fetch.enable", {{"patterns", json::array({{{"urlPattern", "http://www.example.com/*"}}})}});
  ASSERT_TRUE(run(page.navigate("http://www.example.com/")));

  ASSERT_TRUE(run(page.set_cookie("shared", "parent", std::string(".example.com"), std::nullopt)));
  ASSERT_TRUE(run(page.set_cookie("shared", "own", std::nullopt, std::nullopt)));
  ASSERT_TRUE(run(page.set_cookie("kept", "1", std::nullopt, std::nullopt)));
  // Three separate cookies: two named shared in different domains, and kept.
  EXPECT_EQ(run(page.get_all_cookies())->size(), 3u);

  // One delete by name must remove both the host cookie and the parent-domain cookie.
  ASSERT_TRUE(run(page.delete_cookie("shared")));
  auto left = run(page.get_all_cookies());
  ASSERT_EQ(left->size(), 1u) << left->dump();
  EXPECT_EQ((*left)[0]["name"], "kept");
  EXPECT_EQ(*run(page.get_cookies()), "\"kept=1\"");
}

// --- viewport --------------------------------------------------------------------------------

TEST_F(PageStateTest, ViewportOverridesReachThePage) {
  // The width=device-width viewport makes the emulated mobile width show up in innerWidth.
  server_->set("/viewport", "<html><head><meta name=viewport content='width=device-width'></head><body></body></html>");
  auto page = open(server_->url("/viewport"));
  struct Case {
    bool mobile;
    std::uint32_t width, height;
    double scale;
  };
  // Rows run in order on one page and the state carries over, so the last row checks that a
  // desktop override clears the mobile one.
  const Case cases[] = {
      {false, 800, 600, 1},
      {true, 390, 844, 3},
      {true, 412, 915, 2.5},
      {false, 1280, 720, 1},  // a desktop override ends the mobile one
  };
  for (const auto& c : cases) {
    // set_viewport takes no scale, so desktop rows expect a devicePixelRatio of 1.
    auto set = c.mobile ? run(page.set_mobile_viewport(c.width, c.height, c.scale))
                        : run(page.set_viewport(c.width, c.height));
    ASSERT_TRUE(set) << set.error().to_string();
    EXPECT_EQ(js(page, "[innerWidth, innerHeight, devicePixelRatio]"), json({c.width, c.height, c.scale}))
        << c.width << "x" << c.height << " @" << c.scale;
  }
  // A negative scale is refused by the browser, and its message is kept as is.
  auto negative = run(page.set_mobile_viewport(100, 100, -1));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().to_string(), "Page error: Error -32602: deviceScaleFactor must be non-negative");
  // Width at the uint32 maximum is refused by the browser. Only the prefix is checked: rfind with
  // position 0 is a starts-with test.
  auto huge = run(page.set_viewport(4294967295u, 100));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), Error::Kind::Page);
  EXPECT_EQ(huge.error().to_string().rfind("Page error: Error -32602", 0), 0u) << huge.error().to_string();
}

// --- console ---------------------------------------------------------------------------------

TEST_F(PageStateTest, ConsoleCapture) {
  auto page = open(server_->url("/"));
  // Before any capture is installed, the list reads as empty rather than failing.
  EXPECT_EQ(*run(page.get_console_messages()), std::vector<ConsoleMessage>{});
  // The page's own console methods, counting their calls: the wrapper must still call them.
  js(page, "window.__seen = 0; for (const l of ['log', 'warn', 'error', 'info', 'debug'])"
           " console[l] = function () { window.__seen++; }; 1");
  ASSERT_TRUE(run(page.install_console_capture()));
  // A second wrap would record each call twice, and the exact count checked below would break.
  ASSERT_TRUE(run(page.install_console_capture()));  // the second install changes nothing

  struct Case {
    const char* call;
    const char* level;
    const char* text;
  };
  // Arguments are joined by spaces. Arrays and plain objects are written as JSON, null and
  // undefined by name, and Symbol and BigInt as their string forms. A cyclic object, or one
  // holding a BigInt, falls back to [object Object], and no arguments give empty text.
  const Case cases[] = {
      {"console.log('a', 'b')", "log", "a b"},
      {"console.warn(1, null, [2, 3], undefined)", "warn", "1 null [2,3] undefined"},
      {"console.error({b: 1, a: 'x'})", "error", R"({"b":1,"a":"x"})"},
      {"console.info(Symbol('s'), 5n)", "info", "Symbol(s) 5"},
      {"(() => { const o = {n: 1}; o.self = o; console.debug('cyclic', o); })()", "debug", "cyclic [object Object]"},
      {"console.log({big: 5n})", "log", "[object Object]"},
      {"console.log()", "log", ""},
  };
  for (const auto& c : cases) {
    auto done = run(page.execute(c.call));
    EXPECT_TRUE(done) << c.call << ": " << done.error().to_string();
  }
  auto messages = run(page.get_console_messages());
  ASSERT_TRUE(messages);
  // Exactly one message per console call, in call order.
  ASSERT_EQ(messages->size(), std::size(cases));
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*messages)[i].level, cases[i].level) << cases[i].call;
    EXPECT_EQ((*messages)[i].text, cases[i].text) << cases[i].call;
    // Timestamps never go backwards across messages.
    EXPECT_GE((*messages)[i].timestamp, previous);
    EXPECT_GT((*messages)[i].timestamp, 1'600'000'000'000u);
    previous = (*messages)[i].timestamp;
  }
  // The page's own console functions ran once per case, so the wrapper forwards each call.
  EXPECT_EQ(js(page, "window.__seen"), json(std::size(cases)));
  // to_json writes level, text and timestamp in that order, with an integer timestamp.
  EXPECT_EQ((*messages)[0].to_json().dump(), R"({"level":"log","text":"a b","timestamp":)" +
                                                std::to_string((*messages)[0].timestamp) + "}");

  ASSERT_TRUE(run(page.clear_console_messages()));
  EXPECT_TRUE(run(page.get_console_messages())->empty());
  js(page, "console.log('after clear')");
  // Clearing empties the list but leaves the capture in place, so later logs are still recorded.
  EXPECT_EQ(run(page.get_console_messages())->size(), 1u);

  // A list the page spoiled reads as empty, and logging into it does not throw into the page.
  js(page, "window.__daluConsoleMessages = [{level: 'log', text: 't', timestamp: -1}]");
  // One malformed entry, here a negative timestamp, makes the whole list read as empty, not just
  // that entry.
  EXPECT_TRUE(run(page.get_console_messages())->empty());
  js(page, "window.__daluConsoleMessages = 7");
  // The expression's value 'ran' shows console.log returned normally although the list is now a
  // number.
  EXPECT_EQ(js(page, "console.log('into a number'); 'ran'"), json("ran"));
  EXPECT_TRUE(run(page.get_console_messages())->empty());

  // A navigation takes the capture with the document; clear before install leaves it off.
  ASSERT_TRUE(run(page.navigate(server_->url("/"))));
  // The new document has none of the wrapper the old one carried.
  js(page, "console.log('not captured')");
  EXPECT_TRUE(run(page.get_console_messages())->empty());
  ASSERT_TRUE(run(page.clear_console_messages()));
  ASSERT_TRUE(run(page.install_console_capture()));
  js(page, "console.log('still not captured')");
  EXPECT_TRUE(run(page.get_console_messages())->empty());
}

// --- network ---------------------------------------------------------------------------------

TEST_F(PageStateTest, NetworkCaptureAndIdle) {
  // The /data path answers with a small JSON body.
  server_->set("/data", "{\"n\":1}");
  auto page = open(server_->url("/"));
  // Before installation the request list is an empty array, not an error.
  EXPECT_EQ(*run(page.get_network_requests()), json::array());
  ASSERT_TRUE(run(page.install_network_capture()));
  ASSERT_TRUE(run(page.install_network_capture()));

  // A loopback URL on a closed port, so the fetch fails while connecting.
  const std::string dead = "http://127.0.0.1:" + std::to_string(dalu::testing::closed_port()) + "/x";
  struct Case {
    std::string call;  // body of an async function
    json fetch_entry;  // the members of the fetch entry besides type, duration and startTime
  };
  // The url is recorded as the page gave it: a string stays relative, and a Request resolves to
  // absolute. The URL-object row expects no url key at all. A failed fetch records error and no
  // status.
  const Case cases[] = {
      {"return (await fetch('/data')).status;", {{"url", "/data"}, {"method", "GET"}, {"status", 200}}},
      {"return (await fetch(new Request('/data'), {method: 'POST'})).status;",
       {{"url", server_->url("/data")}, {"method", "POST"}, {"status", 200}}},
      {"return (await fetch(new URL('/nothing', location.href))).status;", {{"method", "GET"}, {"status", 404}}},
      {"try { await fetch('" + dead + "'); return 'no'; } catch (e) { return e.message; }",
       {{"url", dead}, {"method", "GET"}, {"error", "Failed to fetch"}}},
  };
  // Each call is the body of an async function; the assertion stops the test if an evaluation
  // itself errors.
  for (const auto& c : cases) ASSERT_TRUE(run(page.evaluate_async(c.call))) << c.call;
  // The last case runs again, and its return value shows the page still sees the rejection. That
  // adds a fifth fetch entry, which the size check below counts.
  EXPECT_EQ(*run(page.evaluate_async(cases[std::size(cases) - 1].call)), json("Failed to fetch"));  // the page's own call fails

  auto requests = run(page.get_network_requests());
  ASSERT_TRUE(requests);
  std::vector<json> fetches;
  // Fetch entries with a method are kept; resource-timing entries share the same list.
  for (const json& r : *requests)
    if (r.value("type", "") == "fetch" && r.contains("method")) fetches.push_back(r);
  // Four cases plus the repeat run above.
  ASSERT_EQ(fetches.size(), std::size(cases) + 1) << requests->dump();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A copy, so erasing the varying timing keys leaves the list untouched; those keys are only
    // checked to be numbers.
    json entry = fetches[i];
    EXPECT_TRUE(entry["duration"].is_number() && entry["startTime"].is_number()) << entry;
    entry.erase("duration");
    entry.erase("startTime");
    entry.erase("type");
    EXPECT_EQ(entry, cases[i].fetch_entry) << cases[i].call;
  }
  // Resource timing entries arrive with the observer's next batch.
  bool resource = false;
  // Polls up to 600 times at 50 ms, about 30 s, for a resource-timing entry of /data.
  for (int i = 0; i < 600 && !resource; ++i) {
    const json now = *run(page.get_network_requests());
    for (const json& r : now)
      resource = resource || (r.contains("responseEnd") && r.value("url", "") == server_->url("/data"));
    if (!resource) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(resource) << run(page.get_network_requests())->dump();

  ASSERT_TRUE(run(page.clear_network_requests()));
  // The recorded fetches are gone; only a resource-timing batch the observer delivers after the
  // clear may have arrived since.
  const json after_clear = *run(page.get_network_requests());
  // Anything left must be resource timing, marked by responseEnd with no method.
  for (const json& r : after_clear) EXPECT_TRUE(r.contains("responseEnd") && !r.contains("method")) << r;

  // Idle: a quiet page, a limit of 0, a request that never ends, requests that fail to start.
  ASSERT_TRUE(run(page.wait_for_network_idle(0, 10000)));
  // A limit of 0 fails at once even on a quiet page, and the message carries the limit in ms.
  auto zero = run(page.wait_for_network_idle(0, 0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "Timeout: Timeout waiting for network idle after 0ms");
  // The fetch is left pending, so the idle wait can only time out.
  js(page, "fetch('/hang').catch(() => {}); 1");
  auto hanging = run(page.wait_for_network_idle(0, 400));
  ASSERT_FALSE(hanging);
  EXPECT_EQ(hanging.error().to_string(), "Timeout: Timeout waiting for network idle after 400ms");

  // A fresh page, since the first one still has that fetch in flight.
  auto fresh = open(server_->url("/"));
  ASSERT_TRUE(run(fresh.wait_for_network_idle(0, 10000)));
  // Sending an XHR twice throws InvalidStateError on the second send. A synchronous XHR to the
  // closed port throws NetworkError. Neither failed start may stay counted as in flight.
  EXPECT_EQ(js(fresh,
               "(() => { const x = new XMLHttpRequest(); x.open('GET', '/data'); x.send();"
               "let thrown = ''; try { x.send(); } catch (e) { thrown = e.name; }"
               "const s = new XMLHttpRequest(); s.open('GET', '" + dead + "', false);"
               "try { s.send(); } catch (e) { thrown += ' ' + e.name; }"
               "return thrown; })()"),
            json("InvalidStateError NetworkError"));
  ASSERT_TRUE(run(fresh.wait_for_network_idle(0, 10000)));
  // The tracker's counter is back to 0 after both failed starts.
  EXPECT_EQ(js(fresh, "window.__daluNetworkIdleTracker.inflight"), json(0));
  // The network capture and the tracker both wrap fetch; a fetch passes through both.
  ASSERT_TRUE(run(fresh.install_network_capture()));
  ASSERT_TRUE(run(fresh.evaluate_async("await fetch('/data');")));
  ASSERT_TRUE(run(fresh.wait_for_network_idle(0, 10000)));
  // The fetch passes through both wrappers yet is recorded once.
  EXPECT_EQ(js(fresh, "window.__daluNetworkRequests.filter(r => r.method).length"), json(1));
}

// --- accessibility ---------------------------------------------------------------------------

TEST_F(PageStateTest, AccessibilityViews) {
  // 120 characters, longer than the 100-unit limit on names.
  const std::string long_text(120, 'x');
  const std::string emoji_cut = std::string(99, 'a') + "\xF0\x9F\x98\x80";  // 99 units + a pair
  struct Case {
    std::string body;
    json tree;      // [role, name, tag] per node, nodeId counting from 0
    json snapshot;  // [role, name, tag, selector]
  };
  // Names come from text, joined by newlines in lists and tabs in table rows. The snapshot lists a
  // narrower set with a "#id" selector, or null. Hidden content behaves differently in each view:
  // a display:none heading stays in the tree, and a type=hidden input appears only in the
  // snapshot. A range input is a slider in the tree but a textbox in the snapshot, and an anchor
  // without href appears in neither. A whitespace-only name is null in the tree but empty in the
  // snapshot. Names are trimmed and cut at 100 UTF-16 units. Cutting the emoji's surrogate pair
  // leaves a lone half that becomes U+FFFD.
  const Case cases[] = {
      {"", json::array(), json::array()},
      {"<nav><ul><li>one</li><li><a href='/x' id='go'>two</a></li></ul></nav>",
       {{"navigation", "one\ntwo", "nav"}, {"list", "one\ntwo", "ul"}, {"listitem", "one", "li"},
        {"listitem", "two", "li"}, {"link", "two", "a"}},
       {{"link", "two", "a", "#go"}}},
      {"<input type=range title=vol><input type=hidden name=h><input placeholder=Find id='a b'>"
       "<input type=checkbox aria-label=ok><button role='button menuitem'>Go</button><a>no href</a>",
       {{"slider", "vol", "input"}, {"textbox", nullptr, "input"}, {"textbox", "Find", "input"},
        {"checkbox", "ok", "input"}, {"button menuitem", "Go", "button"}},
       {{"textbox", "vol", "input", nullptr}, {"textbox", "h", "input", nullptr},
        {"textbox", "Find", "input", "#a b"}, {"checkbox", "ok", "input", nullptr},
        {"button menuitem", "Go", "button", nullptr}}},
      {"<h2 style='display:none'>hidden</h2><img alt=pic src=''><div role=alert>  </div><select><option>o</option></select>"
       "<table><tr><th>h</th><td>d</td></tr></table><textarea name=t></textarea><main><article><section><form>"
       "</form></section></article></main>",
       {{"heading", "hidden", "h2"}, {"img", "pic", "img"}, {"alert", nullptr, "div"}, {"combobox", "o", "select"},
        {"table", "h\td", "table"}, {"row", "h\td", "tr"}, {"columnheader", "h", "th"}, {"cell", "d", "td"},
        {"textbox", nullptr, "textarea"}, {"main", nullptr, "main"}, {"article", nullptr, "article"},
        {"region", nullptr, "section"}, {"form", nullptr, "form"}},
       {{"alert", "", "div", nullptr}, {"combobox", "o", "select", nullptr}, {"textbox", "t", "textarea", nullptr}}},
      {"<a href='/l'>  " + long_text + "  </a><button>" + emoji_cut + "</button>",
       {{"link", long_text.substr(0, 100), "a"}, {"button", std::string(99, 'a') + "\xEF\xBF\xBD", "button"}},
       {{"link", long_text.substr(0, 100), "a", nullptr},
        {"button", std::string(99, 'a') + "\xEF\xBF\xBD", "button", nullptr}}},
  };
  // One page is reused, navigating to the rewritten path for each row.
  auto page = open();
  for (const auto& c : cases) {
    server_->set("/a11y", "<!doctype html><html><body>" + c.body + "</body></html>");
    ASSERT_TRUE(run(page.navigate(server_->url("/a11y"))));
    auto tree = run(page.get_accessibility_tree());
    ASSERT_TRUE(tree) << c.body << ": " << tree.error().to_string();
    json expected_tree = json::array();
    // nodeId is the node's position, counting from 0, and ignored is false for every expected
    // node.
    for (const json& n : c.tree)
      expected_tree.push_back(
          {{"nodeId", expected_tree.size()}, {"role", n[0]}, {"name", n[1]}, {"tag", n[2]}, {"ignored", false}});
    EXPECT_EQ(*tree, expected_tree) << c.body;
    auto snapshot = run(page.get_accessibility_snapshot());
    ASSERT_TRUE(snapshot) << c.body;
    json expected_snapshot = json::array();
    for (const json& e : c.snapshot)
      expected_snapshot.push_back({{"role", e[0]}, {"name", e[1]}, {"tag", e[2]}, {"selector", e[3]}});
    EXPECT_EQ(*snapshot, expected_snapshot) << c.body;
  }
  // Keys in ascending order, as generic values.
  EXPECT_EQ((*run(page.get_accessibility_tree()))[0].dump().substr(0, 30), R"({"ignored":false,"name":"xxxxx)");
  // A body with a role gets a node; a document without a body fails the tree only.
  js(page, "document.body.setAttribute('role', 'application'); 1");
  // A role on body gives it a node, and it comes first.
  EXPECT_EQ((*run(page.get_accessibility_tree()))[0]["role"], "application");
  // With body removed, the tree fails as a JavaScript error while the snapshot simply comes back
  // empty.
  js(page, "document.documentElement.removeChild(document.body); 1");
  auto no_body = run(page.get_accessibility_tree());
  ASSERT_FALSE(no_body);
  EXPECT_EQ(no_body.error().kind(), Error::Kind::JavaScript);
  EXPECT_EQ(*run(page.get_accessibility_snapshot()), json::array());
}

}  // namespace
