// The screenshot stream: query reading, then real streams over the HTTP engine from real
// Chromium pages served by a loopback server inside the test.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "browser/base64.hpp"
#include "browser/pool.hpp"
#include "http/server.hpp"
#include "service/harness.hpp"
#include "service/stream.hpp"
#include "support/launch_limit.hpp"
#include "support/page_server.hpp"
#include "support/runtime.hpp"
#include "support/temp_env.hpp"

namespace dalu::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------------ query reading (no browser)

TEST(StreamQuery, RateAndRefusals) {
  struct Case {
    std::string query;
    std::optional<std::uint64_t> fps;  // when read
    long period_ms;
  };
  const std::vector<Case> read = {
      {"", std::nullopt, 500},         {"fps=0", 0, 1000},      {"fps=1", 1, 1000},
      {"fps=3", 3, 333},               {"fps=7", 7, 142},       {"fps=10", 10, 100},
      {"fps=1000", 1000, 100},         {"fps=%2B4", 4, 250},    {"%66ps=5", 5, 200},
      {"other=x&fps=6&more", 6, 166},  {"only=1", std::nullopt, 500},
      {"&&fps=9&", 9, 111},            {"fps=18446744073709551615", UINT64_MAX, 100},
  };
  for (const auto& c : read) {
    auto params = read_stream_params(c.query);
    ASSERT_TRUE(params) << c.query << ": " << params.error();
    EXPECT_EQ(params->fps, c.fps) << c.query;
    EXPECT_EQ(frame_period(params->fps).count(), c.period_ms) << c.query;
  }
  const std::vector<std::string> refused = {
      "fps=abc", "fps=", "fps", "fps=-1", "fps=+5" /* '+' is a space */, "fps=1.5", "fps=%2B",
      "fps=18446744073709551616", "fps=99999999999999999999", "fps=1&fps=2", "fps=2&x=1&%66ps=2",
  };
  for (const auto& q : refused) EXPECT_FALSE(read_stream_params(q)) << q;
  EXPECT_EQ(read_stream_params("fps=1&fps=1").error(), "duplicate field `fps`");
}

// ------------------------------------------------------------------ a tiny event-stream client

struct Item {
  enum Kind { frame, comment, end, closed, timeout } kind = timeout;
  std::string text;  // the frame's Base64 or the comment's text
};

// Speaks HTTP/1.1 to the stream route: reads the head, then undoes the chunked framing and splits
// the events as they arrive.
class StreamClient {
 public:
  StreamClient(std::uint16_t port, const std::string& target) : fd_(test::connect_endpoint({false, port, {}})) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (fd_ >= 0) ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~StreamClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Status and headers (lower-case names), or status 0. The head of a stream goes out with its
  // first frame, which a loaded machine may take long to capture.
  test::HttpResponse head(std::chrono::milliseconds limit = 60s) {
    test::HttpResponse r;
    auto deadline = Clock::now() + limit;
    std::size_t end;
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return r;
    std::string text = raw_.substr(0, end);
    raw_.erase(0, end + 4);
    r.status = std::stoi(text.substr(9, 3));
    std::size_t pos = text.find("\r\n");
    while (pos != std::string::npos) {
      std::size_t next = text.find("\r\n", pos + 2);
      std::string line = text.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers.emplace_back(name, line.substr(line.find_first_not_of(' ', colon + 1)));
      pos = next;
    }
    chunked_ = r.header("transfer-encoding") == "chunked";
    return r;
  }

  // The rest of a non-stream answer (Content-Length framing).
  std::string body(std::size_t length, std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (raw_.size() < length)
      if (!fill(deadline)) break;
    return raw_.substr(0, length);
  }

  Item next(std::chrono::milliseconds limit = 30s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      dechunk();
      if (auto sep = events_.find("\n\n"); sep != std::string::npos) {
        std::string ev = events_.substr(0, sep);
        events_.erase(0, sep + 2);
        if (ev.rfind("data: ", 0) == 0 && ev.find('\n') == std::string::npos) return {Item::frame, ev.substr(6)};
        if (ev.rfind(":", 0) == 0 && ev.find('\n') == std::string::npos) return {Item::comment, ev.substr(1)};
        ADD_FAILURE() << "unexpected event: " << ev.substr(0, 80);
        return {Item::closed, ev};
      }
      if (ended_) return {Item::end, events_};
      if (!fill(deadline)) return {eof_ ? Item::closed : Item::timeout, {}};
    }
  }

  // The next frame, skipping comments; nullopt when the stream ended or nothing came in time.
  std::optional<std::string> next_frame(std::chrono::milliseconds limit = 30s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      Item item = next(std::max(left, 0ms));
      if (item.kind == Item::frame) return item.text;
      if (item.kind != Item::comment) return std::nullopt;
    }
  }

 private:
  bool fill(Clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    raw_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  void dechunk() {
    if (!chunked_) {
      events_ += raw_;
      raw_.clear();
      return;
    }
    while (!ended_) {
      auto line_end = raw_.find("\r\n");
      if (line_end == std::string::npos) return;
      std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
      if (raw_.size() < line_end + 2 + size + 2) return;
      if (size == 0) ended_ = true;
      events_.append(raw_, line_end + 2, size);
      raw_.erase(0, line_end + 2 + size + 2);
    }
  }

  int fd_ = -1;
  std::string raw_, events_;
  bool chunked_ = false, ended_ = false, eof_ = false;
};

// Width and height of a PNG image, or {0, 0} when the bytes are not one.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// ------------------------------------------------------------------ streams from real pages

class Stream : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pool_) rt_.run(pool_->destroy_all());
    stop_.cancel();
  }

  void serve(browser::PoolConfig config = {}, StreamOptions options = {}) {
    config.default_options.viewport_width = kWidth;
    config.default_options.viewport_height = kHeight;
    config.launch_timeout = dalu::testing::kLaunchLimit;
    pool_ = browser::BrowserPool::create(rt_.executor(), config);
    front::AppState state{pool_, std::make_shared<browser::ActivityLog>(100)};
    http::Router router;
    add_stream_route(router, state, options);
    auto app = std::make_shared<const http::Router>(std::move(router));
    auto tcp = std::make_shared<http::TcpAcceptor>(rt_.context());
    ASSERT_FALSE(http::bind_tcp(*tcp, 0));
    port_ = tcp->local_endpoint().port();
    asio::co_spawn(asio::make_strand(rt_.context()), http::accept_loop(tcp, app, {}, stop_), asio::detached);
    // Taller than the viewport, so a capture of the whole page would show.
    pages_.set("/tall", "<!doctype html><html><body style='margin:0;background:#36c'>"
                        "<div style='height:3000px'>tall</div></body></html>");
  }

  std::string new_browser() {
    auto id = rt_.run(pool_->create_browser());
    EXPECT_TRUE(id) << (id ? "" : id.error().to_string());
    return id ? *id : std::string();
  }

  std::string new_page(const std::string& browser_id) {
    auto instance = pool_->get_browser(browser_id);
    if (!instance) return {};
    auto page = rt_.run(instance->new_page(pages_.url("/tall")));
    EXPECT_TRUE(page) << (page ? "" : page.error().to_string());
    return page ? page->id() : std::string();
  }

  std::unique_ptr<StreamClient> open(const std::string& browser_id, const std::string& page_id,
                                     const std::string& query = "") {
    auto client = std::make_unique<StreamClient>(
        port_, "/api/sessions/" + browser_id + "/pages/" + page_id + "/stream" + query);
    auto head = client->head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_EQ(head.header("cache-control"), "no-cache");
    return client;
  }

  static constexpr std::uint32_t kWidth = 480, kHeight = 320;
  dalu::testing::TempTmpdir tmp_;
  dalu::testing::Runtime rt_;
  dalu::testing::PageServer pages_;
  http::CancellationToken stop_;
  std::shared_ptr<browser::BrowserPool> pool_;
  std::uint16_t port_ = 0;
};

TEST_F(Stream, UnreadableQueryIsRefusedAndUnknownIdsEndAtOnce) {
  serve();
  {
    StreamClient client(port_, "/api/sessions/b/pages/p/stream?fps=abc");
    auto head = client.head();
    EXPECT_EQ(head.status, 400);
    EXPECT_EQ(head.header("content-type"), "text/plain; charset=utf-8");
    std::string body = client.body(std::stoul(head.header("content-length").value_or("0")));
    EXPECT_EQ(body.rfind("Failed to deserialize query string: ", 0), 0u) << body;
  }
  auto browser_id = new_browser();
  auto page_id = new_page(browser_id);
  for (auto [b, p] : {std::pair<std::string, std::string>{"no-such-browser", page_id}, {browser_id, "no-such-page"}}) {
    auto client = open(b, p, "?fps=10");
    auto item = client->next(30s);
    EXPECT_EQ(item.kind, Item::end) << b << "/" << p;
    EXPECT_EQ(item.text, "");  // no event at all
  }
}

TEST_F(Stream, FramesArePngsOfTheViewportAtTheAskedRate) {
  serve();
  auto browser_id = new_browser();
  auto page_id = new_page(browser_id);

  // Each frame is a PNG of the viewport only.
  {
    auto client = open(browser_id, page_id, "?fps=1");
    auto frame = client->next_frame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(browser::base64_valid(*frame));
    auto png = browser::base64_decode(*frame);
    ASSERT_TRUE(png);
    EXPECT_EQ(png_size(*png), std::make_pair(kWidth, kHeight));
  }

  // The first frame comes at once, not after a period: at one frame a second it comes about as
  // soon as at ten a second, where a first tick that waited its period would come 900 ms later.
  // Pairs measured side by side meet the same load; one pair that shows it is enough.
  auto first_frame_after = [&](const std::string& query) {
    auto start = Clock::now();
    auto client = open(browser_id, page_id, query);
    EXPECT_TRUE(client->next_frame());
    return Clock::now() - start;
  };
  bool at_once = false;
  for (int attempt = 0; attempt < 5 && !at_once; ++attempt) {
    const auto fast = first_frame_after("?fps=10");
    const auto slow = first_frame_after("?fps=1");
    at_once = slow < fast + 500ms;
  }
  EXPECT_TRUE(at_once) << "the first frame waited a period";

  // How long one capture of the page takes on this machine now: the frames of a window cannot
  // outnumber the captures that fit in it.
  auto capture_time = [&] {
    auto page = pool_->get_browser(browser_id)->get_page(page_id);
    auto start = Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rt_.run(page->screenshot_base64(false)));
    return (Clock::now() - start) / 3;
  };

  // Frames never come faster than the rate (ticks due by the end of the window, counted from
  // before the request), and where the machine captures fast enough, well above the next lower
  // rate; where it does not, at least half of what its captures allow.
  struct Case {
    std::string query;
    std::chrono::milliseconds window, period;
    int at_least;
  };
  const std::vector<Case> cases = {
      {"", 2800ms, 500ms, 4},           // 2 a second when not asked
      {"?fps=0", 2800ms, 1000ms, 2},    // 0 counts as 1
      {"?fps=1000", 2000ms, 100ms, 10}, // limited to 10
  };
  for (const auto& c : cases) {
    const auto capture = capture_time();
    const int affordable = static_cast<int>(c.window / (2 * std::max<Clock::duration>(capture, 1ms)));
    const int at_least = std::max(1, std::min(c.at_least, affordable));
    auto begin = Clock::now();
    auto stream = open(browser_id, page_id, c.query);
    int frames = 0;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(begin + c.window - Clock::now());
      if (left <= 0ms || !stream->next_frame(left)) break;
      ++frames;
    }
    auto most = static_cast<int>(c.window / c.period) + 1;
    EXPECT_LE(frames, most) << "query '" << c.query << "'";
    EXPECT_GE(frames, at_least) << "query '" << c.query << "', one capture "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(capture).count() << " ms";
  }
}

// Two streams on two pages of one browser each get their frames, though a newer page exists: the
// first page (the browser's own blank tab) and the second keep painting.
TEST_F(Stream, TwoPagesOfOneBrowserStreamAtOnce) {
  serve();
  auto browser_id = new_browser();
  const std::string pages[] = {new_page(browser_id), new_page(browser_id)};
  ASSERT_FALSE(new_page(browser_id).empty());
  std::unique_ptr<StreamClient> clients[] = {open(browser_id, pages[0], "?fps=5"), open(browser_id, pages[1], "?fps=5")};
  // A page that does not paint gives a frame now and then at best, its captures waiting out their
  // time limit; one that does gives ten in two seconds (far less than 15 s a frame on a busy machine).
  constexpr int kFrames = 10;
  int frames[2] = {0, 0};
  std::thread readers[2];
  for (int i = 0; i < 2; ++i) {
    readers[i] = std::thread([&, i] {
      while (frames[i] < kFrames && clients[i]->next_frame(15s)) ++frames[i];
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(frames[0], kFrames) << "the first page";
  EXPECT_EQ(frames[1], kFrames) << "the second page";
}

TEST_F(Stream, KeepAliveWhileTheBrowserIsStopped) {
  serve({}, StreamOptions{.keep_alive = 300ms});
  auto browser_id = new_browser();
  auto page_id = new_page(browser_id);
  auto client = open(browser_id, page_id, "?fps=10");
  ASSERT_TRUE(client->next_frame());

  pid_t pid = pool_->get_browser(browser_id)->pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  // A capture in flight may still land; after that only comments, one per keep-alive interval
  // and never more often.
  int pings = 0, frames_after_first_ping = 0;
  const auto stopped = Clock::now();
  const auto until = stopped + 60s;
  while (pings < 4 && Clock::now() < until) {
    auto item = client->next(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (item.kind == Item::comment) {
      EXPECT_EQ(item.text, " ping");
      ++pings;
    } else if (item.kind == Item::frame) {
      frames_after_first_ping += pings > 0;
    } else {
      EXPECT_EQ(item.kind, Item::timeout);
      break;
    }
  }
  EXPECT_EQ(pings, 4);
  EXPECT_GE(Clock::now() - stopped, 3 * 300ms);
  EXPECT_EQ(frames_after_first_ping, 0);

  ::kill(pid, SIGCONT);
  EXPECT_TRUE(client->next_frame(30s));  // the stream goes on once the browser does
}

TEST_F(Stream, EndsWhenTheBrowserOrThePageGoes) {
  serve();
  for (bool whole_browser : {true, false}) {
    auto browser_id = new_browser();
    auto page_id = new_page(browser_id);
    auto client = open(browser_id, page_id, "?fps=10");
    ASSERT_TRUE(client->next_frame());
    if (whole_browser) {
      rt_.run(pool_->destroy_browser(browser_id));
    } else {
      auto closed = rt_.run(pool_->get_browser(browser_id)->close_page(page_id));
      EXPECT_TRUE(closed);
    }
    // Frames captured before the end may still arrive; then the response completes normally.
    Item item;
    do item = client->next(30s);
    while (item.kind == Item::frame || item.kind == Item::comment);
    EXPECT_EQ(item.kind, Item::end) << (whole_browser ? "browser destroyed" : "page closed");
  }
}

TEST_F(Stream, SeveralStreamsKeepTheirBrowserFromTheReaperUntilTheClientsLeave) {
  browser::PoolConfig config;
  config.idle_timeout = 3s;
  config.reaper_interval = 200ms;
  serve(config);
  auto streamed = new_browser();
  // Until its streams run, the test keeps the browser fresh itself: a slow machine may take
  // longer than the idle limit to open the pages.
  std::atomic<bool> streaming{false};
  std::thread keeper([&] {
    while (!streaming) {
      pool_->get_browser(streamed);
      std::this_thread::sleep_for(100ms);
    }
  });
  auto first = new_page(streamed);
  auto second = new_page(streamed);
  std::vector<std::unique_ptr<StreamClient>> clients;
  clients.push_back(open(streamed, first, "?fps=10"));
  clients.push_back(open(streamed, first, "?fps=4"));  // a second stream on the same page
  clients.push_back(open(streamed, second, "?fps=10"));
  streaming = true;
  keeper.join();
  auto instance = pool_->get_browser(streamed);
  ASSERT_TRUE(instance);

  // A browser nobody streams goes to the reaper meanwhile; the streamed one stays.
  auto idle = new_browser();
  auto until = Clock::now() + 60s;
  while (pool_->browser_count() > 1 && Clock::now() < until) {
    for (auto& c : clients) ASSERT_TRUE(c->next_frame());
  }
  EXPECT_EQ(pool_->list_browsers(), std::vector<std::string>{streamed});
  auto busy_until = Clock::now() + 4s;  // longer than the idle limit
  while (Clock::now() < busy_until) {
    for (auto& c : clients) ASSERT_TRUE(c->next_frame());
  }
  EXPECT_EQ(pool_->list_browsers(), std::vector<std::string>{streamed});

  // Once every client has gone, the captures stop: after the few already under way (a departure
  // shows at the next write), nothing looks the browser up any more, which at 10 frames a second
  // would move its last use every 100 ms.
  clients.clear();
  auto last = instance->last_activity();
  auto still_since = Clock::now();
  auto limit = Clock::now() + 30s;
  while (Clock::now() - still_since < 2s && Clock::now() < limit) {
    std::this_thread::sleep_for(100ms);
    if (auto now = instance->last_activity(); now != last) {
      last = now;
      still_since = Clock::now();
    }
  }
  EXPECT_GE(Clock::now() - still_since, 2s) << "captures go on after the clients left";
}

}  // namespace
}  // namespace dalu::service
