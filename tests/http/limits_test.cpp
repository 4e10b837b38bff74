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
#include <sstream>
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
  void both_places_go_to(bool unix_clients);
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
  EXPECT_EQ(shared->open_connections(), 0u);  // no listener holds a place for a client to come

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

// Every place under the cap goes to clients, through whichever listener they come: the idle
// listener holds none. A client kept waiting would wait for the other's idle limit (a minute).
void Limits::both_places_go_to(bool unix_clients) {
  Router router;
  router.get("/x", text("x"));
  auto shared = std::make_shared<ConnectionGate>(ServerLimits{.head_timeout = 60s, .max_connections = 2});
  serve(std::move(router), shared);
  const Endpoint endpoint = unix_clients ? unix_socket() : tcp();
  EXPECT_EQ(shared->open_connections(), 0u);

  Connection first(endpoint, 10s), second(endpoint, 10s);
  for (Connection* c : {&first, &second}) {
    ASSERT_TRUE(c->send(test::build_request("GET", "/x")));
    EXPECT_EQ(c->read_response().body, "x");
  }
  EXPECT_EQ(shared->open_connections(), 2u);
  // Both stay served at once.
  for (Connection* c : {&second, &first}) {
    ASSERT_TRUE(c->send(test::build_request("GET", "/x")));
    EXPECT_EQ(c->read_response().body, "x");
  }
}

TEST_F(Limits, TwoTcpClientsTakeBothPlacesWhileTheUnixListenerIsIdle) { both_places_go_to(false); }
TEST_F(Limits, TwoUnixClientsTakeBothPlacesWhileTheTcpListenerIsIdle) { both_places_go_to(true); }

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

// ---------------------------------------------------------------- the body budget

// Waits until `done` holds or `wait` passes; returns whether it held.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds wait = 20s) {
  for (const auto end = Clock::now() + wait; Clock::now() < end; std::this_thread::sleep_for(10ms))
    if (done()) return true;
  return done();
}

std::string post_head(std::size_t length) {
  return "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST_F(Limits, BodiesInFlightShareOneBudgetAndWaitForRoomInArrivalOrder) {
  constexpr std::size_t kKiB = 1024, kBody = 150 * kKiB, kPart = 80 * kKiB, kChunkedLimit = 200 * kKiB;
  static_assert(kPart > kBodyAllowance && kBody > kBodyAllowance);
  Router router;
  router.post("/echo", [](Request& req) -> asio::awaitable<Response> {
    co_return text_response(200, "got " + std::to_string(req.body.size()));
  }, {.body_limit = kChunkedLimit});
  router.get("/x", text("x"));
  auto budget = std::make_shared<BodyBudget>(400 * kKiB);
  serve(std::move(router), std::make_shared<ConnectionGate>(ServerLimits{.body_budget = budget}));
  const std::string part(kPart, 'p'), rest(kBody - kPart, 'r');

  // Two bodies of 150 KiB take 300 KiB of the 400 and arrive in part.
  Connection a(tcp(), 20s);
  auto b = std::make_unique<Connection>(unix_socket(), 20s);
  ASSERT_TRUE(a.send(post_head(kBody) + part));
  ASSERT_TRUE(b->send(post_head(kBody) + part));
  ASSERT_TRUE(eventually([&] { return budget->held() == 2 * kBody; })) << budget->held();
  // A third does not fit and waits unread; a chunked body that outgrows the allowance wants its
  // route's limit and waits behind it.
  Connection c(tcp(), 20s), d(unix_socket(), 20s);
  ASSERT_TRUE(c.send(post_head(kBody) + part));
  ASSERT_TRUE(eventually([&] { return budget->waiting() == 1; }));
  std::ostringstream chunk;
  chunk << std::hex << kPart << "\r\n" << part << "\r\n";
  ASSERT_TRUE(d.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk.str()));
  ASSERT_TRUE(eventually([&] { return budget->waiting() == 2; }));
  EXPECT_EQ(budget->held(), 2 * kBody);

  // Requests with small bodies or none are answered meanwhile, on both listeners.
  for (const Endpoint& ep : {tcp(), unix_socket()}) {
    EXPECT_EQ(test::http_request(ep, "POST", "/echo", {}, "hello").body, "got 5");
    EXPECT_EQ(test::http_request(ep, "GET", "/x").body, "x");
  }

  // A finished body gives its room to the first waiter; the chunked one still does not fit.
  ASSERT_TRUE(a.send(rest));
  EXPECT_EQ(a.read_response().body, "got " + std::to_string(kBody));
  ASSERT_TRUE(eventually([&] { return budget->waiting() == 1; }));
  EXPECT_EQ(budget->held(), 2 * kBody);
  // A client that leaves mid-body gives its room back too: now the chunked one fits.
  b.reset();
  ASSERT_TRUE(eventually([&] { return budget->waiting() == 0; }));
  EXPECT_EQ(budget->held(), kBody + kChunkedLimit);

  ASSERT_TRUE(c.send(rest));
  EXPECT_EQ(c.read_response().body, "got " + std::to_string(kBody));
  ASSERT_TRUE(d.send("0\r\n\r\n"));
  EXPECT_EQ(d.read_response().body, "got " + std::to_string(kPart));
  EXPECT_TRUE(eventually([&] { return budget->held() == 0; })) << budget->held();
}

TEST_F(Limits, AWaitForRoomEndsWithTheBodyTimeLimit) {
  Router router;
  router.post("/echo", echo_body());
  auto budget = std::make_shared<BodyBudget>(256 * 1024);
  serve(std::move(router), std::make_shared<ConnectionGate>(ServerLimits{.body_timeout = 2s, .body_budget = budget}));

  // One body takes the whole budget and never completes; the next waits for room that never comes.
  Connection holder(tcp(), 20s), waiter(unix_socket(), 20s);
  ASSERT_TRUE(holder.send(post_head(256 * 1024) + std::string(100 * 1024, 'h')));
  ASSERT_TRUE(eventually([&] { return budget->held() == 256 * 1024; }));
  ASSERT_TRUE(waiter.send(post_head(100 * 1024) + std::string(1024, 'w')));
  ASSERT_TRUE(eventually([&] { return budget->waiting() == 1; }));
  // Both are closed without an answer when their body time passes, and the budget is whole again.
  EXPECT_EQ(waiter.read_until_close(), std::optional<std::string>(""));
  EXPECT_EQ(holder.read_until_close(), std::optional<std::string>(""));
  EXPECT_TRUE(eventually([&] { return budget->held() == 0 && budget->waiting() == 0; }));
}

}  // namespace
}  // namespace dalu::http
