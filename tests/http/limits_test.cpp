// The engine's limits: time to receive a head (and the keep-alive idle time) and a body, none
// while an answer is made or streamed; the cap on open connections; accept when descriptors run out.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "http/engine_fixture.hpp"
#include "http/sse.hpp"

namespace dalu::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Connection;
using test::Endpoint;

Handler text(std::string body) {
  return [body](Request&) -> asio::awaitable<Response> { co_return text_response(200, body); };
}

Handler echo_body() {
  return [](Request& req) -> asio::awaitable<Response> { co_return text_response(200, "got " + req.body); };
}

// Answers after `delay`, longer than any read limit of the test.
Handler slow(std::chrono::milliseconds delay) {
  return [delay](Request&) -> asio::awaitable<Response> {
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(asio::use_awaitable);
    co_return text_response(200, "slow");
  };
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Trickle {
  bool closed = false;   // the service closed the connection
  double seconds = 0;    // from the connection's start until the close (or the end of the trickle)
  std::string received;  // what the service sent before closing
};

// Sends `prefix` at once, then `bytes` one per `interval`, watching for the service to close.
Trickle trickle(const Endpoint& ep, const std::string& prefix, const std::string& bytes, std::chrono::milliseconds interval) {
  Trickle t;
  const auto start = Clock::now();
  Connection c(ep, 1s);
  if (!c.connected()) return t;
  auto watch = [&](std::chrono::milliseconds wait) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n > 0) {
      t.received.append(buf, static_cast<std::size_t>(n));
      return false;
    }
    return true;  // end of stream or reset
  };
  if (!prefix.empty()) c.send(prefix);
  for (char byte : bytes) {
    if (!c.send(std::string(1, byte)) || watch(interval)) {
      t.closed = true;
      break;
    }
  }
  t.seconds = seconds_since(start);
  return t;
}

// ---------------------------------------------------------------- time limits

class Limits : public Engine {
 protected:
  static std::shared_ptr<ConnectionGate> gate(std::chrono::milliseconds head, std::chrono::milliseconds body) {
    return std::make_shared<ConnectionGate>(ServerLimits{.head_timeout = head, .body_timeout = body});
  }
};

TEST_F(Limits, SlowHeadsBodiesAndIdleConnectionsAreClosedWhileOthersAreServed) {
  Router router;
  router.get("/x", text("x"));
  router.post("/echo", echo_body());
  serve(std::move(router), gate(2s, 3s));

  const std::string slow_head = test::build_request("GET", "/x");                         // 35 bytes: 35 s at 1/s
  const std::string body_head = "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 40\r\n\r\n";
  struct Run {
    std::string what;
    Endpoint ep;
    double min_s, max_s;
    Trickle result;
  };
  std::vector<Run> runs;
  for (const Endpoint& ep : {tcp(), unix_socket()}) {
    runs.push_back({"head", ep, 1.9, 20, {}});
    runs.push_back({"body", ep, 2.9, 25, {}});
    runs.push_back({"idle", ep, 1.5, 20, {}});
  }
  std::vector<std::thread> clients;
  for (auto& run : runs) {
    clients.emplace_back([&run, &slow_head, &body_head] {
      if (run.what == "head") {
        run.result = trickle(run.ep, "", slow_head, 1s);
      } else if (run.what == "body") {
        run.result = trickle(run.ep, body_head, std::string(40, 'b'), 1s);
      } else {
        // One answer, then nothing: the idle limit counts from that answer.
        Connection c(run.ep, 30s);
        c.send(test::build_request("GET", "/x"));
        EXPECT_EQ(c.read_response().body, "x");
        const auto answered = Clock::now();
        auto rest = c.read_until_close();
        run.result.closed = rest.has_value();
        run.result.seconds = seconds_since(answered);
      }
    });
  }
  // Meanwhile normal clients are served on both listeners, with bodies too.
  for (int i = 0; i < 5; ++i) {
    for (const Endpoint& ep : {tcp(), unix_socket()}) {
      EXPECT_EQ(test::http_request(ep, "GET", "/x").body, "x");
      EXPECT_EQ(test::http_request(ep, "POST", "/echo", {}, "hello").body, "got hello");
    }
    std::this_thread::sleep_for(300ms);
  }
  for (auto& c : clients) c.join();
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what + (run.ep.unix_socket ? " over unix" : " over tcp"));
    EXPECT_TRUE(run.result.closed);
    EXPECT_GE(run.result.seconds, run.min_s);
    EXPECT_LE(run.result.seconds, run.max_s);
    EXPECT_EQ(run.result.received, "");  // closed without an answer
  }
}

TEST_F(Limits, NoLimitWhileAnAnswerIsMadeOrStreamed) {
  Router router;
  router.get("/slow", slow(5s));
  router.get("/x", text("x"));
  router.get("/stream", [](Request& req) -> asio::awaitable<Response> {
    auto stream = SseStream::create(req.executor, {.keep_alive = 300ms, .keep_alive_text = "ka"});
    asio::co_spawn(req.executor, [stream]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 5; ++i) {
        t.expires_after(1s);
        co_await t.async_wait(asio::use_awaitable);
        SseEvent tick{.data = "tick " + std::to_string(i)};
        if (!co_await stream->send(tick)) co_return;
      }
      stream->finish();
    }, asio::detached);
    co_return sse_response(stream);
  });
  serve(std::move(router), gate(2s, 2s));

  std::vector<std::thread> clients;
  for (const Endpoint& ep : {tcp(), unix_socket()}) {
    clients.emplace_back([ep] {
      Connection c(ep, 30s);
      ASSERT_TRUE(c.send(test::build_request("GET", "/slow")));
      EXPECT_EQ(c.read_response().body, "slow");
      // The head limit counts from the answer: a request soon after it is served.
      std::this_thread::sleep_for(500ms);
      ASSERT_TRUE(c.send(test::build_request("GET", "/x")));
      EXPECT_EQ(c.read_response().body, "x");
    });
    clients.emplace_back([ep] {
      Connection c(ep, 30s);
      ASSERT_TRUE(c.send(test::build_request("GET", "/stream")));
      auto r = c.read_response();
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.body.find(":ka\n\n"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("data: tick 4\n\n"), std::string::npos) << r.body;
    });
  }
  for (auto& c : clients) c.join();
}

// ---------------------------------------------------------------- the connection cap

// CPU time of this process (all threads) in seconds.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(ConnectionCap, LeavesRoomForEverythingElse) {
  struct Case {
    std::uint64_t files;
    std::size_t cap;
  };
  for (const Case& c : {Case{1024, 768}, Case{4096, 3840}, Case{256, 64}, Case{64, 16}, Case{2, 1}, Case{0, 1},
                        Case{~std::uint64_t{0}, (1u << 20) - 256}})
    EXPECT_EQ(connection_cap(c.files), c.cap) << c.files;
  // Without an explicit cap the gate takes it from the open-file limit.
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(ConnectionGate().max_connections(), connection_cap(rl.rlim_cur));
}

TEST_F(Limits, NewClientsWaitAtTheCapUntilAConnectionCloses) {
  Router router;
  router.get("/x", text("x"));
  auto shared = std::make_shared<ConnectionGate>(ServerLimits{.max_connections = 2});
  serve(std::move(router), shared);

  // The cap counts both listeners together.
  auto a = std::make_unique<Connection>(tcp(), 10s);
  Connection b(unix_socket(), 10s);
  for (Connection* c : {a.get(), &b}) {
    ASSERT_TRUE(c->send(test::build_request("GET", "/x")));
    EXPECT_EQ(c->read_response().body, "x");
  }
  EXPECT_EQ(shared->open_connections(), 2u);

  Connection waiting(tcp(), 20s);
  ASSERT_TRUE(waiting.connected());  // the system's backlog takes it
  ASSERT_TRUE(waiting.send(test::build_request("GET", "/x")));
  const double cpu_before = cpu_seconds();
  EXPECT_EQ(waiting.read_some(1s), "");
  EXPECT_LT(cpu_seconds() - cpu_before, 0.3);  // waiting, not spinning
  // The open ones are still served.
  ASSERT_TRUE(b.send(test::build_request("GET", "/x")));
  EXPECT_EQ(b.read_response().body, "x");

  a.reset();
  EXPECT_EQ(waiting.read_response().body, "x");
  EXPECT_EQ(shared->open_connections(), 2u);
}

// ---------------------------------------------------------------- out of descriptors

// Lowers the soft open-file limit so that exactly `room` more descriptors can be opened, and
// restores it when it goes.
class FileLimit {
 public:
  explicit FileLimit(std::size_t room) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlim_t limit = 0;
    for (std::size_t free = 0; free < room; ++limit)
      if (::fcntl(static_cast<int>(limit), F_GETFD) == -1) ++free;
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~FileLimit() { restore(); }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Reads until one whole "x" answer is in, or `wait` passes.
std::string read_answer(int fd, std::chrono::milliseconds wait) {
  std::string in;
  const auto end = Clock::now() + wait;
  while (in.find("\r\n\r\nx") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

TEST_F(Limits, AcceptOutOfDescriptorsPausesServesTheOpenOnesAndRecovers) {
  Router router;
  router.get("/x", text("x"));
  auto shared = std::make_shared<ConnectionGate>(ServerLimits{.accept_backoff = 100ms, .max_connections = 1000});
  serve(std::move(router), shared);
  const std::string request = test::build_request("GET", "/x");

  // Client sockets are made before the limit is lowered; connecting them needs no descriptor.
  constexpr int kClients = 6, kRoom = 3;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto connect_client = [&](int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  };
  FileLimit limit(kRoom);
  ASSERT_TRUE(limit.ok());
  for (int fd : clients) ASSERT_TRUE(connect_client(fd));

  // The first ones are accepted and served although accept fails for the others.
  for (int i = 0; i < kRoom; ++i) {
    ASSERT_EQ(::send(clients[i], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_NE(read_answer(clients[i], 10s).find("\r\n\r\nx"), std::string::npos) << i;
  }
  for (int i = kRoom; i < kClients; ++i) ::send(clients[i], request.data(), request.size(), MSG_NOSIGNAL);
  const auto failed_before = shared->failed_accepts();
  const double cpu_before = cpu_seconds();
  EXPECT_EQ(read_answer(clients[kRoom], 1s), "");
  // Paused between attempts: about ten a second, not a spin.
  EXPECT_LT(cpu_seconds() - cpu_before, 0.3);
  EXPECT_GE(shared->failed_accepts(), 1u);
  EXPECT_LE(shared->failed_accepts() - failed_before, 30u);

  // Closing the served ones frees descriptors: the others are accepted and answered.
  for (int i = 0; i < kRoom; ++i) ::close(clients[i]);
  for (int i = kRoom; i < kClients; ++i) {
    EXPECT_NE(read_answer(clients[i], 10s).find("\r\n\r\nx"), std::string::npos) << i;
    ::close(clients[i]);
  }
  limit.restore();
}

}  // namespace
}  // namespace dalu::http
