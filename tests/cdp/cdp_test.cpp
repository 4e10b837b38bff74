// The DevTools client against a real Chromium, plus the wire handling against a scripted peer.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "cdp/browser.hpp"
#include "cdp/connection.hpp"
#include "cdp/framing.hpp"
#include "cdp/json_text.hpp"
#include "support/launch_limit.hpp"
#include "support/page_server.hpp"
#include "support/processes.hpp"
#include "support/runtime.hpp"
#include "support/temp_env.hpp"

namespace asio = boost::asio;
using namespace dalu::cdp;
using nlohmann::json;

namespace {

// Inside the test's private TMPDIR, where the browser also keeps its own temporary files.
std::filesystem::path fresh_profile() {
  // A unique path under the test's private TMPDIR, created before use.
  auto dir = dalu::testing::unique_temp_path("profile");
  std::filesystem::create_directories(dir);
  return dir;
}

// Owns a launched browser together with its profile directory.
struct LaunchedBrowser {
  std::shared_ptr<Browser> browser;
  std::filesystem::path profile;
  ~LaunchedBrowser() {
    // Releasing the browser first ends its process before the profile is removed; errors from the
    // removal are ignored through the error_code.
    browser.reset();
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
  }
};

class CdpBrowserTest : public ::testing::Test {
 protected:
  // The command timeout is static and shared by every test, so it goes back to 30 s whatever a
  // test set.
  void TearDown() override { Connection::set_command_timeout(std::chrono::seconds(30)); }

  // Returns even when the launch fails, with browser left null, so callers assert on it; the
  // profile is still removed on destruction.
  std::unique_ptr<LaunchedBrowser> launch() {
    auto lb = std::make_unique<LaunchedBrowser>();
    lb->profile = fresh_profile();
    LaunchConfig config;
    config.executable = "/usr/bin/chromium";
    config.user_data_dir = lb->profile;
    // A switch with no value.
    config.args = {{"disable-gpu", std::nullopt}};
    config.launch_timeout = dalu::testing::kLaunchLimit;
    auto result = rt.run(Browser::launch(rt.executor(), config));
    if (!result) ADD_FAILURE() << result.error().message;
    else lb->browser = *result;
    return lb;
  }

  std::shared_ptr<Page> open_page(Browser& b) {
    auto page = rt.run(b.new_page());
    EXPECT_TRUE(page) << (page ? "" : page.error().message);
    // nullptr after a recorded failure, so callers can ASSERT on the pointer.
    return page ? *page : nullptr;
  }

  // returnByValue puts the value itself under result.value. awaitPromise waits for a returned
  // promise, and limit replaces the command timeout for this call only.
  Reply evaluate(Page& page, const std::string& expression, bool await_promise = false,
                 std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
    json params = {{"expression", expression}, {"returnByValue", true}};
    if (await_promise) params["awaitPromise"] = true;
    return rt.run(page.call("Runtime.evaluate", params, limit));
  }

  // Declared before rt, so rt is destroyed first, because members are destroyed in reverse order.
  dalu::testing::TempTmpdir tmp;
  dalu::testing::Runtime rt;
};

TEST_F(CdpBrowserTest, LaunchEvaluateAndCleanExit) {
  auto lb = launch();
  ASSERT_TRUE(lb->browser);
  pid_t pid = lb->browser->pid();
  auto page = open_page(*lb->browser);
  ASSERT_TRUE(page);

  auto r = evaluate(*page, "6 * 7");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["result"]["value"], 42);

  // A protocol error keeps the browser's code and message.
  auto bad = rt.run(page->call("No.suchMethod"));
  ASSERT_FALSE(bad);
  // A protocol error reads as "Error <code>: <message>".
  EXPECT_EQ(bad.error().message, "Error -32601: 'No.suchMethod' wasn't found");

  auto closed = rt.run(lb->browser->close());
  EXPECT_TRUE(closed) << (closed ? "" : closed.error().message);
  EXPECT_TRUE(rt.run(lb->browser->wait_exit(std::chrono::seconds(60))));
  // The handle is released before the check of the process group.
  lb.reset();
  EXPECT_TRUE(dalu::testing::group_gone(pid));
}

TEST_F(CdpBrowserTest, ReleasingTheHandleEndsTheBrowser) {
  auto lb = launch();
  ASSERT_TRUE(lb->browser);
  pid_t pid = lb->browser->pid();
  ASSERT_TRUE(open_page(*lb->browser));
  // No close call: releasing the handle alone must end the browser's whole process group.
  lb.reset();
  EXPECT_TRUE(dalu::testing::group_gone(pid));
}

TEST_F(CdpBrowserTest, LoneSurrogateAndHugeMessagesAreRead) {
  auto lb = launch();
  ASSERT_TRUE(lb->browser);
  auto page = open_page(*lb->browser);
  ASSERT_TRUE(page);

  auto lone = evaluate(*page, "'a' + String.fromCharCode(0xD800) + 'b'");
  ASSERT_TRUE(lone) << lone.error().message;
  // The lone high surrogate becomes U+FFFD between a and b.
  EXPECT_EQ((*lone)["result"]["value"], "a\xEF\xBF\xBD" "b");

  auto pair = evaluate(*page, "'\\uD83D\\uDE00'");
  ASSERT_TRUE(pair);
  // An escaped surrogate pair arrives as one four-byte UTF-8 character.
  EXPECT_EQ((*pair)["result"]["value"], "\xF0\x9F\x98\x80");

  // Building, sending and parsing 20 MB takes a moment; on a loaded machine many of them.
  auto huge = evaluate(*page, "'x'.repeat(20 * 1024 * 1024)", false, std::chrono::minutes(5));
  ASSERT_TRUE(huge) << huge.error().message;
  // Exactly 20 MiB of text, read whole.
  EXPECT_EQ((*huge)["result"]["value"].get_ref<const std::string&>().size(), 20u * 1024 * 1024);

  // The connection still works after the big one.
  auto after = evaluate(*page, "1");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["result"]["value"], 1);
}

TEST_F(CdpBrowserTest, FrozenBrowserTimesOut) {
  auto lb = launch();
  ASSERT_TRUE(lb->browser);
  auto page = open_page(*lb->browser);
  ASSERT_TRUE(page);
  // SIGSTOP freezes the browser, so the call waits out this short limit.
  Connection::set_command_timeout(std::chrono::milliseconds(300));
  ::kill(lb->browser->pid(), SIGSTOP);
  auto r = evaluate(*page, "1");
  ::kill(lb->browser->pid(), SIGCONT);
  // The browser is resumed before the assertion, so a failure does not leave it stopped.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Request timed out.");
}

TEST_F(CdpBrowserTest, KilledBrowserCancelsPendingAndRefusesLaterSends) {
  auto lb = launch();
  ASSERT_TRUE(lb->browser);
  auto page = open_page(*lb->browser);
  ASSERT_TRUE(page);
  pid_t pid = lb->browser->pid();

  // The browser is killed once the page shows that the call waits in it.
  auto waiting = std::async(std::launch::async,
                            [&] { return evaluate(*page, "window.waiting = true; new Promise(() => {})", true); });
  // Polls up to 1500 times at 20 ms, about 30 s, until the page shows the waiting call has reached
  // it.
  for (int i = 0; i < 1500; ++i) {
    auto seen = evaluate(*page, "window.waiting === true");
    if (seen && (*seen)["result"]["value"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  // The negative pid sent SIGKILL to the whole process group, and the pending call ends as
  // canceled.
  auto pending = waiting.get();
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message, "oneshot canceled");

  // Once the connection is gone, new calls fail at send instead of waiting.
  auto later = evaluate(*page, "1");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "send failed because receiver is gone");
}

TEST_F(CdpBrowserTest, ClosedPageSessionIsGone) {
  auto lb = launch();
  ASSERT_TRUE(lb->browser);
  auto page = open_page(*lb->browser);
  ASSERT_TRUE(page);
  auto closed = rt.run(page->close());
  ASSERT_TRUE(closed) << closed.error().message;
  // The detach event may trail the answer; either way the page's channel is gone.
  Reply r = evaluate(*page, "1");
  // Retries up to 1500 times at 20 ms until a call fails.
  for (int i = 0; i < 1500 && r; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r = evaluate(*page, "1");
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "send failed because receiver is gone");
}

TEST_F(CdpBrowserTest, NavigationOutcomes) {
  dalu::testing::PageServer server;
  server.set("/second", "<html><head><title>Second</title></head><body>two</body></html>");
  auto lb = launch();
  ASSERT_TRUE(lb->browser);
  auto page = open_page(*lb->browser);
  ASSERT_TRUE(page);
  // A new page starts at about:blank.
  EXPECT_EQ(page->url(), "about:blank");

  auto ok = rt.run(page->navigate(server.url("/second")));
  // navigate's error is a string streamed directly, unlike a Reply's error object.
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(page->url(), server.url("/second"));
  auto title = evaluate(*page, "document.title");
  ASSERT_TRUE(title);
  EXPECT_EQ((*title)["result"]["value"], "Second");  // the load event came after the document

  auto fragment = rt.run(page->navigate(server.url("/second#part")));
  ASSERT_TRUE(fragment) << fragment.error();
  // A fragment-only navigation also succeeds and updates the url.
  EXPECT_EQ(page->url(), server.url("/second#part"));

  auto refused = rt.run(page->navigate("http://127.0.0.1:" + std::to_string(dalu::testing::closed_port()) + "/"));
  ASSERT_FALSE(refused);
  // A refused connection reports the browser's net error name.
  EXPECT_EQ(refused.error(), "net::ERR_CONNECTION_REFUSED");

  // /hang never answers, so the navigation ends on this 1.5 s command limit.
  Connection::set_command_timeout(std::chrono::milliseconds(1500));
  auto hang = rt.run(page->navigate(server.url("/hang")));
  ASSERT_FALSE(hang);
  EXPECT_EQ(hang.error(), "Request timed out.");
}

TEST(CdpLaunch, MissingExecutableFails) {
  dalu::testing::Runtime rt;
  LaunchConfig config;
  config.executable = "/nonexistent/chromium";
  config.user_data_dir = std::filesystem::temp_directory_path() / "cdp-test-missing";
  auto result = rt.run(Browser::launch(rt.executor(), config));
  ASSERT_FALSE(result);
  // The message names the executable and the system error text.
  EXPECT_NE(result.error().message.find("/nonexistent/chromium"), std::string::npos);
  EXPECT_NE(result.error().message.find("No such file or directory"), std::string::npos);
}

TEST(CdpLaunch, SwitchesFollowTheConfiguration) {
  LaunchConfig config;
  config.user_data_dir = "/tmp/profile";
  // A nullopt value gives a bare switch; an empty string still gives "--user-agent=".
  config.args = {{"disable-gpu", std::nullopt}, {"user-agent", std::string("")}};
  auto args = launch_arguments(config);
  auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  EXPECT_TRUE(has("--remote-debugging-pipe"));
  EXPECT_TRUE(has("--user-data-dir=/tmp/profile"));
  EXPECT_TRUE(has("--headless"));
  EXPECT_TRUE(has("--user-agent="));
  // --no-sandbox appears exactly when the effective user is root.
  EXPECT_EQ(has("--no-sandbox"), ::geteuid() == 0);
  // The pipe transport is used, never a debugging port.
  for (const auto& a : args) EXPECT_EQ(a.find("remote-debugging-port"), std::string::npos);
  config.headless = false;
  args = launch_arguments(config);
  // has captures args by reference, so it sees the reassigned list.
  EXPECT_FALSE(has("--headless"));
}

// The wire handling against a scripted peer on a plain pipe pair.
class ScriptedPeer : public ::testing::Test {
 protected:
  // to_peer carries the client's commands to the peer, and from_peer carries the peer's bytes
  // back. The connection gets from_peer's read end and to_peer's write end; the test keeps the
  // other two.
  void SetUp() override {
    int to_peer[2], from_peer[2];
    ASSERT_EQ(::pipe(to_peer), 0);
    ASSERT_EQ(::pipe(from_peer), 0);
    peer_in = to_peer[0];
    peer_out = from_peer[1];
    connection = Connection::create(rt.executor(), from_peer[0], to_peer[1]);
    connection->start();
  }
  void TearDown() override {
    // A test may already have closed peer_out and set it to -1.
    connection->close();
    ::close(peer_in);
    if (peer_out >= 0) ::close(peer_out);
  }

  // Reads one NUL-ended command the client sent.
  json read_command() {
    // Reads one byte at a time until NUL or end of stream, then parses the text.
    std::string text;
    char c;
    while (::read(peer_in, &c, 1) == 1 && c != '\0') text += c;
    return json::parse(text);
  }

  // Writes the data in pieces of the given size, checking each write is complete, to exercise
  // reassembly across reads.
  void write_split(const std::string& data, std::size_t piece) {
    for (std::size_t i = 0; i < data.size(); i += piece) {
      ASSERT_EQ(::write(peer_out, data.data() + i, std::min(piece, data.size() - i)),
                static_cast<ssize_t>(std::min(piece, data.size() - i)));
    }
  }

  dalu::testing::Runtime rt;
  std::shared_ptr<Connection> connection;
  int peer_in = -1, peer_out = -1;
};

TEST_F(ScriptedPeer, AnswersSplitAtEveryByteAndEventsRoutedBySession) {
  std::vector<std::string> events;
  std::mutex m;
  // Only S1's events reach this listener.
  connection->subscribe("S1", [&](std::string_view method, const json& params) {
    std::lock_guard lock(m);
    events.push_back(std::string(method) + ":" + params.dump());
  });

  std::thread peer([&] {
    json cmd = read_command();
    EXPECT_EQ(cmd["method"], "Runtime.evaluate");
    EXPECT_EQ(cmd["sessionId"], "S1");
    // An event for another session, one for ours, then the answer with a lone surrogate,
    // all written one byte at a time.
    std::string stream = std::string(R"({"method":"X.other","params":{},"sessionId":"S2"})") + '\0' +
                         R"({"method":"X.mine","params":{"a":1},"sessionId":"S1"})" + '\0' + R"({"id":)" +
                         cmd["id"].dump() + R"(,"result":{"v":"\ud800 and \udc00x"}})" + '\0';
    // The whole stream is written one byte per write, including the NUL terminators.
    write_split(stream, 1);
  });
  auto r = rt.run(connection->call("Runtime.evaluate", json::object(), "S1"));
  peer.join();
  ASSERT_TRUE(r) << r.error().message;
  // Both escaped lone surrogates are replaced with U+FFFD.
  EXPECT_EQ((*r)["v"], "\xEF\xBF\xBD and \xEF\xBF\xBDx");
  std::lock_guard lock(m);
  // S2's event is not delivered here; only S1's is.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "X.mine:{\"a\":1}");
}

TEST_F(ScriptedPeer, ConcurrentCallsMatchTheirAnswersOutOfOrder) {
  std::thread peer([&] {
    std::vector<json> cmds;
    // All three commands are read before any answer, so all are pending at once.
    for (int i = 0; i < 3; ++i) cmds.push_back(read_command());
    std::string stream;
    // Answers go out in reverse order, in 7-byte pieces that cross message boundaries.
    for (int i = 2; i >= 0; --i) {
      stream += R"({"id":)" + cmds[i]["id"].dump() + R"(,"result":{"echo":)" + cmds[i]["params"]["n"].dump() + "}}";
      stream += '\0';
    }
    write_split(stream, 7);
  });
  auto task = [&](int n) -> asio::awaitable<int> {
    json params = {{"n", n}};
    auto r = co_await connection->call("Echo", params);
    co_return r ? (*r)["echo"].get<int>() : -1;
  };
  // Three threads drive three calls at once; each must get back its own n.
  auto a = std::async([&] { return rt.run(task(0)); });
  auto b = std::async([&] { return rt.run(task(1)); });
  auto c = std::async([&] { return rt.run(task(2)); });
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(b.get(), 1);
  EXPECT_EQ(c.get(), 2);
  peer.join();
}

TEST_F(ScriptedPeer, CrashedPageFailsItsWaitingCommandsAndKeepsItsSession) {
  std::atomic<int> crash_events{0};
  connection->subscribe("S1", [&](std::string_view method, const json&) {
    if (method == "Inspector.targetCrashed") ++crash_events;
  });
  std::thread peer([&] {
    json a = read_command(), b = read_command();
    // The commands may arrive in either order, so S2's is picked by its session.
    json other = a["sessionId"] == "S2" ? a : b;
    // The crash of S1's renderer: its command is never answered; S2's is, after it.
    std::string stream = std::string(R"({"method":"Inspector.targetCrashed","params":{},"sessionId":"S1"})") + '\0' +
                         R"({"id":)" + other["id"].dump() + R"(,"result":{"v":2}})" + '\0';
    write_split(stream, 5);
  });
  // A command limit no slow machine comes near: the crashed page's command must end long before.
  Connection::set_command_timeout(std::chrono::minutes(2));
  // Each call runs on its own thread through the shared runtime.
  auto call = [&](std::string session) { return rt.run(connection->call("Runtime.evaluate", json::object(), session)); };
  auto started = std::chrono::steady_clock::now();
  auto crashed = std::async([&] { return call("S1"); });
  auto fine = std::async([&] { return call("S2"); });
  auto c = crashed.get();
  auto f = fine.get();
  peer.join();
  // Restored before the assertions, since this fixture's TearDown does not reset it.
  Connection::set_command_timeout(std::chrono::seconds(30));
  // Finishing well under the two-minute limit shows the crash ended S1's call, not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(2));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "the page crashed");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ((*f)["v"], 2);
  // The listener got the crash event exactly once: S1's subscription is kept.
  EXPECT_EQ(crash_events.load(), 1);
}

TEST_F(ScriptedPeer, PeerClosingCancelsPendingAndLaterSendsFail) {
  std::thread peer([&] {
    read_command();
    ::close(peer_out);
    // Marked closed so TearDown does not close it again.
    peer_out = -1;
  });
  auto pending = rt.run(connection->call("Anything", json::object()));
  peer.join();
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message, "oneshot canceled");
  auto later = rt.run(connection->call("Anything", json::object()));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "send failed because receiver is gone");
}

TEST(JsonText, NestingPastTheLimitIsDiscarded) {
  std::string deep(200, '[');
  std::string text = deep + std::string(200, ']');
  // 200 levels against a limit of 128 is discarded, not parsed.
  EXPECT_TRUE(parse_outside_json(text, 128).is_discarded());
}

TEST(Framing, SameMessagesHoweverTheStreamIsCut) {
  // sizeof minus 1 drops only the literal's final NUL and keeps the embedded ones; building from a
  // plain char pointer would stop at the first.
  static const char bytes[] = "{\"id\":1}\0\0{\"method\":\"m\"}\0{\"id\":2";
  const std::string stream(bytes, sizeof bytes - 1);
  const std::vector<std::string> want = {R"({"id":1})", "", R"({"method":"m"})"};
  // One byte, two, seven, and the whole stream in one feed.
  for (std::size_t step : {std::size_t(1), std::size_t(2), std::size_t(7), stream.size()}) {
    MessageFramer framer;
    std::vector<std::string> got;
    for (std::size_t off = 0; off < stream.size(); off += step) {
      // The callback runs once per complete frame; two NULs in a row deliver an empty frame.
      framer.feed(std::string_view(stream).substr(off, step), [&](std::string& text) { got.push_back(text); });
    }
    EXPECT_EQ(got, want) << step;
    EXPECT_EQ(framer.buffered(), 7u) << step;  // {"id":2 waits for its end
  }
}

TEST(Framing, UnreadableMessagesKeepTheirLeadingId) {
  struct Case {
    std::string text;
    bool object;
    std::optional<std::int64_t> id;
  };
  // A lone surrogate is repaired and the message reads, so no id is needed. Truncated objects
  // still yield their leading id, capped at 18 digits. An array is not an object, and nesting past
  // kMaxMessageDepth is discarded; neither yields an id.
  const std::vector<Case> cases = {
      {R"({"id":7,"result":{"v":"\ud800"}})", true, std::nullopt},  // repaired, then read
      {R"({"id":12,"result":)", false, 12},
      {R"({"id":123456789012345678901,"x)", false, 123456789012345678},  // 18 digits at most
      {R"([1,2])", false, std::nullopt},
      {std::string(kMaxMessageDepth + 1, '[') + std::string(kMaxMessageDepth + 1, ']'), false, std::nullopt},
  };
  for (auto c : cases) {
    auto read = read_browser_message(c.text);
    EXPECT_EQ(!read.value.is_discarded(), c.object) << c.text;
    EXPECT_EQ(read.unreadable_id, c.id) << c.text;
  }
}

}  // namespace
