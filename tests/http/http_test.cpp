// The HTTP engine in-process: router choices, layers, body limits, 100-continue, server-sent
// events, close-on-exec, and the cancellation token.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "http/cancel.hpp"
#include "http/head.hpp"
#include "http/layers.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/sse.hpp"
#include "http/engine_fixture.hpp"
#include "service/harness.hpp"

namespace dalu::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Connection;
using test::Endpoint;

// Makes a handler that always answers 200 with its own copy of the body.
Handler text(std::string body) {
  return [body](Request&) -> asio::awaitable<Response> { co_return text_response(200, body); };
}

// Builds a request with only a method and a path, enough for Router::resolve without a network.
Request make(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

// ---------------------------------------------------------------- request heads without a network

TEST(Head, ParsedHeadBecomesTheRequestModel) {
  RequestParser parser;
  limit_head(parser);
  // The target holds two '?', and the same header appears twice in different case.
  const std::string wire = "GET /a/b?x=1?y HTTP/1.0\r\nHost: localhost\r\nX-Two: 1\r\nx-two: 2\r\n\r\n";
  boost::system::error_code ec;
  EXPECT_EQ(parser.put(boost::asio::buffer(wire), ec), wire.size());
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_header_done());
  // The target is split at the first '?', giving path "/a/b" and query "x=1?y". HTTP/1.0 becomes
  // version 10. Header lookup ignores case and returns both values in wire order.
  Request req = request_from_head(parser.get(), Listener::unix_socket);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/a/b?x=1?y");
  EXPECT_EQ(req.path, "/a/b");
  EXPECT_EQ(req.query, "x=1?y");
  EXPECT_EQ(req.version, 10u);
  EXPECT_EQ(req.listener, Listener::unix_socket);
  EXPECT_EQ(req.headers.get_all("x-two"), (std::vector<std::string_view>{"1", "2"}));
}

TEST(Head, RefusedHeadsGetTheirStatus) {
  EXPECT_EQ(head_refusal_status(boost::beast::http::error::header_limit), 431u);
  EXPECT_EQ(head_refusal_status(boost::beast::http::error::bad_target), 400u);
  // A transport error such as a reset connection maps to no status, because there is no one to
  // answer.
  EXPECT_EQ(head_refusal_status(boost::asio::error::connection_reset), std::nullopt);

  RequestParser parser;
  limit_head(parser);
  // A single header value of kHeaderLimit bytes, plus its name and the request line, exceeds the
  // head limit. The parser reports header_limit, which maps to 431.
  const std::string wire = "GET / HTTP/1.1\r\nX: " + std::string(kHeaderLimit, 'a') + "\r\n\r\n";
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(wire), ec);
  EXPECT_EQ(head_refusal_status(ec), 431u) << ec.message();
}

// ---------------------------------------------------------------- routing without a network

TEST(Router, ChoosesRoutesMountsAnd405) {
  // In these cases HEAD is served by a GET route, while PUT needs its own route. A trailing slash
  // or an extra or empty segment does not match. An exact route on "/mcp/openrpc" is preferred
  // over the mount for GET, yet POST to that path is not routed. The mount covers "/mcp" and
  // everything under "/mcp/" but not "/mcpx", and mount_path is the rest of the path, or "/" when
  // nothing remains.
  Router router;
  router.get("/health", text("h"));
  router.get("/api/activity/{browser_id}", text("a"));
  router.get("/api/sessions/{b}/pages/{p}/stream", text("s"));
  router.post("/rpc", text("r"));
  router.get("/mcp/openrpc", text("o"));
  router.mount("/mcp", text("m"));
  router.route({"PUT"}, "/health", text("put"));

  struct Case {
    std::string method, path;
    bool routed;
    std::string mount_path;
  };
  const std::vector<Case> cases = {
      {"GET", "/health", true, "/health"},      {"HEAD", "/health", true, "/health"},
      {"PUT", "/health", true, "/health"},      {"POST", "/health", false, ""},
      {"GET", "/health/", false, ""},           {"GET", "/api/activity/", false, ""},
      {"GET", "/api/activity/x/y", false, ""},  {"GET", "/mcp/openrpc", true, "/mcp/openrpc"},
      {"POST", "/mcp/openrpc", false, ""},      {"POST", "/mcp", true, "/"},
      {"DELETE", "/mcp/", true, "/"},           {"GET", "/mcp/a/b", true, "/a/b"},
      {"POST", "/mcpx", false, ""},             {"GET", "/rpc", false, ""},
  };
  for (const auto& c : cases) {
    auto r = make(c.method, c.path);
    // resolve fills route, mount_path and params in place. A null route means no route matched.
    router.resolve(r);
    EXPECT_EQ(r.route != nullptr, c.routed) << c.method << " " << c.path;
    if (c.routed) EXPECT_EQ(r.mount_path, c.mount_path) << c.path;
  }
  auto r = make("GET", "/api/sessions/b1/pages/p1/stream");
  router.resolve(r);
  // Braced segments become parameters, which are read back by name.
  EXPECT_EQ(r.param("b"), "b1");
  EXPECT_EQ(r.param("p"), "p1");
}

// ---------------------------------------------------------------- a live engine

Handler echo_body() {
  return [](Request& req) -> asio::awaitable<Response> { co_return text_response(200, "got " + req.body); };
}

// "/small" has its own too_large answer, while "/default" uses the built-in "Payload Too Large". A
// Content-Length of 11 against a limit of 10 is refused from the header alone, and the connection
// is then closed.
TEST_F(Engine, BodyLimitIsCheckedAgainstContentLengthBeforeReading) {
  std::atomic<int> handler_runs{0};
  Router router;
  router.post("/small", [&](Request& req) -> asio::awaitable<Response> {
    ++handler_runs;
    co_return text_response(200, "got " + req.body);
  }, {.body_limit = 10, .too_large = [](const Request&) { return text_response(413, "too big for us"); }});
  router.post("/default", echo_body(), {.body_limit = 4});
  serve(std::move(router));

  for (const Endpoint& ep : {tcp(), unix_socket()}) {
    // Only the header is sent: the answer must not wait for a body that never comes.
    Connection c(ep, 5s);
    ASSERT_TRUE(c.send("POST /small HTTP/1.1\r\nHost: localhost\r\nContent-Length: 11\r\n\r\n"));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "too big for us");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_EQ(c.read_until_close(), std::optional<std::string>(""));

    // A body of exactly the limit (10 bytes) is accepted. This call, made once per endpoint, gives
    // the two handler runs counted below.
    EXPECT_EQ(test::http_request(ep, "POST", "/small", {}, "0123456789").body, "got 0123456789");
    auto d = test::http_request(ep, "POST", "/default", {}, "12345");
    EXPECT_EQ(d.status, 413);
    EXPECT_EQ(d.body, "Payload Too Large");
  }
  EXPECT_EQ(handler_runs.load(), 2);

  // A chunked body has no length up front: the limit holds while reading.
  Connection c(tcp(), 5s);
  // The two chunks total 12 bytes, which is over 10. The next request's 5 bytes pass and raise the
  // run count to 3.
  ASSERT_TRUE(c.send("POST /small HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n"));
  EXPECT_EQ(c.read_response().status, 413);
  Connection ok(tcp(), 5s);
  ASSERT_TRUE(ok.send("POST /small HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  EXPECT_EQ(ok.read_response().body, "got abcde");
  EXPECT_EQ(handler_runs.load(), 3);
}

// The engine sends the interim 100 only when the declared length fits the limit. A length of 30
// gets 413 straight away.
TEST_F(Engine, ExpectContinueOnlyWhenTheBodyFits) {
  Router router;
  router.post("/small", echo_body(), {.body_limit = 10});
  serve(std::move(router));
  Connection c(tcp(), 5s);
  ASSERT_TRUE(c.send("POST /small HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.read_response().status, 100);
  ASSERT_TRUE(c.send("abc"));
  EXPECT_EQ(c.read_response().body, "got abc");

  Connection big(tcp(), 5s);
  ASSERT_TRUE(big.send("POST /small HTTP/1.1\r\nHost: localhost\r\nContent-Length: 30\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(big.read_response().status, 413);  // no 100 before it
}

// The layer added last is the outermost. The request passes outer then inner, giving "outerinner".
// Headers are added to the response inner first. An unmatched request still passes both layers, so
// its 404 carries two x-order headers.
TEST_F(Engine, LayersWrapInOrderAndSeeUnmatchedRequests) {
  Router router;
  router.get("/x", [](Request& req) -> asio::awaitable<Response> {
    co_return text_response(200, *req.extension<std::string>());
  });
  auto tag = [](std::string name) {
    return [name](Request& req, const Next& next) -> asio::awaitable<Response> {
      auto seen = req.extension<std::string>();
      req.set_extension(std::string(seen ? *seen : "") + name);
      Response res = co_await next(req);
      res.headers.add("x-order", name);
      co_return res;
    };
  };
  router.layer(tag("inner"));
  router.layer(tag("outer"));
  serve(std::move(router));
  auto r = test::http_request(tcp(), "GET", "/x");
  EXPECT_EQ(r.body, "outerinner");
  std::vector<std::string> order;
  for (const auto& [k, v] : r.headers)
    if (k == "x-order") order.push_back(v);
  EXPECT_EQ(order, (std::vector<std::string>{"inner", "outer"}));
  auto missing = test::http_request(tcp(), "GET", "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.count("x-order"), 2u);
}

// With a 50 ms keep-alive and a 130 ms pause, at least one ":ping" comment appears between the
// events. A multi-line data field becomes one "data:" line per line. The pipelined "/after"
// request is answered once the stream has ended.
TEST_F(Engine, ServerSentEventsStreamKeepAliveAndEnd) {
  std::promise<bool> producer_saw_gone;
  Router router;
  router.get("/events", [](Request& req) -> asio::awaitable<Response> {
    auto stream = SseStream::create(req.executor, {.keep_alive = 50ms, .keep_alive_text = "ping"});
    asio::co_spawn(req.executor, [stream]() -> asio::awaitable<void> {
      // Named events: g++ 12 mishandles braced temporaries inside co_await expressions.
      SseEvent one{.data = "one"}, multi{.data = "a\nb", .event = "multi", .id = "7"}, late{.data = "late"};
      co_await stream->send(one);
      co_await stream->send(multi);
      asio::steady_timer t(co_await asio::this_coro::executor, 130ms);
      co_await t.async_wait(asio::use_awaitable);
      co_await stream->send(late);
      stream->finish();
    }, asio::detached);
    co_return sse_response(stream);
  });
  // "/forever" sends 1000-byte events every 10 ms. Once the client is gone, send returns false and
  // client_gone() should read true.
  router.get("/forever", [&producer_saw_gone](Request& req) -> asio::awaitable<Response> {
    auto stream = SseStream::create(req.executor, {.keep_alive = 0ms});
    asio::co_spawn(req.executor, [stream, &producer_saw_gone]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      SseEvent block{.data = std::string(1000, 'x')};
      for (int i = 0; i < 500; ++i) {
        if (!co_await stream->send(block)) {
          producer_saw_gone.set_value(stream->client_gone());
          co_return;
        }
        t.expires_after(10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      producer_saw_gone.set_value(false);
    }, asio::detached);
    co_return sse_response(stream);
  });
  router.get("/after", text("after"));
  serve(std::move(router));

  Connection c(tcp(), 5s);
  ASSERT_TRUE(c.send(test::build_request("GET", "/events") + test::build_request("GET", "/after")));
  auto r = c.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.body.rfind("data: one\n\nevent: multi\nid: 7\ndata: a\ndata: b\n\n", 0), 0u) << r.body;
  EXPECT_NE(r.body.find(":ping\n\n"), std::string::npos) << r.body;
  // "data: late\n\n" is 12 characters long, so the stream must end with the late event.
  EXPECT_EQ(r.body.substr(r.body.size() - 12), "data: late\n\n");
  // The connection goes on after the stream ended.
  EXPECT_EQ(c.read_response().body, "after");

  {
    Connection gone(tcp(), 5s);
    ASSERT_TRUE(gone.send(test::build_request("GET", "/forever")));
    EXPECT_EQ(gone.read_response(true).status, 200);  // the stream has begun
  }  // the client leaves
  auto seen = producer_saw_gone.get_future();
  // Waits at most 10 s, so a producer that never notices the departure fails the test instead of
  // hanging it.
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

// A client that leaves while its answer is made cancels the handler's call: the call's
// cancellation state reads cancelled (nothing throws, no operation is cut short) and the
// connection is closed. While the stream of an answer is written, the producer is told through
// the request's token and the stream ends. A client that stays is answered as before.
TEST_F(Engine, AClientThatLeavesCancelsItsCall) {
  struct Seen {
    std::promise<void> plain, streamed;
  } seen;
  // Waits in small steps until its call is cancelled, or answers after `steps` steps.
  auto waiting = [](int steps) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < steps; ++i) {
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return true;
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return false;
  };
  Router router;
  router.get("/wait", [&](Request& req) -> asio::awaitable<Response> {
    // "briefly" means 20 steps of 10 ms, so that call answers. 100000 steps would take about 1000
    // s, so it ends only by cancellation.
    const int steps = req.query == "briefly" ? 20 : 100000;
    if (co_await waiting(steps)) seen.plain.set_value();
    co_return text_response(200, "waited");
  });
  router.get("/stream", [&](Request& req) -> asio::awaitable<Response> {
    // The producer holds the stream (it never sends) until it is told the client left.
    auto stream = SseStream::create(req.executor, {.keep_alive = 0ms});
    // client_left fires when the connection goes away. The stream never sends, so only this
    // callback can complete the promise.
    req.client_left.on_cancel([&seen, stream] { seen.streamed.set_value(); });
    co_return sse_response(stream);
  });
  serve(std::move(router));

  EXPECT_EQ(test::http_request(tcp(), "GET", "/wait?briefly").body, "waited");
  for (const char* target : {"/wait", "/stream"}) {
    Connection c(tcp(), 5s);
    ASSERT_TRUE(c.send(test::build_request("GET", target))) << target;
    // The pause gives the request time to reach its handler before the socket closes.
    std::this_thread::sleep_for(100ms);
  }  // each client leaves
  auto plain = seen.plain.get_future();
  auto streamed = seen.streamed.get_future();
  // Each promise is set only on the cancelled path, so readiness proves the client's departure
  // reached the handler.
  EXPECT_EQ(plain.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(streamed.wait_for(10s), std::future_status::ready);
}

// The producer sends its answer and finishes (or sends it as the last event) just before the
// keep-alive tick, so the answer and the tick often come in the same turn: the answer must come
// out every time.
TEST(Sse, AnAnswerReceivedWithTheKeepAliveTickIsNeverDropped) {
  asio::io_context io;  // one thread: timers that expire together complete in one turn
  int lost = 0;
  constexpr int kRuns = 300;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kRuns; ++i) {
      auto stream = SseStream::create(ex, {.keep_alive = 10ms, .keep_alive_text = "ka"});
      // Each answer is due 0, 20 or 40 µs before the 10 ms keep-alive tick, so the two often fire
      // in the same turn.
      const auto at = std::chrono::steady_clock::now() + 10ms - std::chrono::microseconds(i % 3 * 20);
      asio::co_spawn(ex, [stream, at, i]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, at);
        co_await t.async_wait(asio::use_awaitable);
        SseEvent answer{.data = "answer"};
        // Even runs send and then finish. Odd runs use try_send_last, which sends the event and
        // ends the stream together.
        if (i % 2 == 0) {
          stream->try_send(answer);
          stream->finish();
        } else {
          stream->try_send_last(answer);  // the event and the end together
        }
      }, asio::detached);
      std::string got;
      while (auto chunk = co_await stream->next_chunk()) got += *chunk;
      if (got.find("data: answer\n\n") == std::string::npos) ++lost;
    }
  }, asio::detached);
  io.run();
  EXPECT_EQ(lost, 0) << "of " << kRuns;
}

// Walks /proc/self/fd and picks out sockets by their "socket:" link target. Every one, whether a
// listener, an accepted connection or one of the client connections, must carry FD_CLOEXEC.
TEST_F(Engine, EverySocketIsCloseOnExec) {
  Router router;
  router.get("/x", text("x"));
  serve(std::move(router));
  Connection a(tcp()), b(unix_socket());
  ASSERT_TRUE(a.send(test::build_request("GET", "/x")));
  ASSERT_TRUE(b.send(test::build_request("GET", "/x")));
  EXPECT_EQ(a.read_response().status, 200);
  EXPECT_EQ(b.read_response().status, 200);
  int sockets = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (ec || target.string().rfind("socket:", 0) != 0) continue;
    int fd = std::stoi(e.path().filename().string());
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  EXPECT_GE(sockets, 6);  // two listeners, two accepted, two of ours
}

TEST_F(Engine, Http10ClosesUnlessAskedToKeepAlive) {
  Router router;
  router.get("/x", text("x"));
  serve(std::move(router));
  Connection plain(tcp(), 5s);
  // Without a keep-alive header, an HTTP/1.0 request gets its answer and then the connection
  // closes.
  ASSERT_TRUE(plain.send("GET /x HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(plain.read_response().body, "x");
  EXPECT_EQ(plain.read_until_close(), std::optional<std::string>(""));
  Connection kept(tcp(), 5s);
  // The first request asks for keep-alive and gets it echoed. The second request, sent in the same
  // write, is still answered.
  ASSERT_TRUE(kept.send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /x HTTP/1.0\r\n\r\n"));
  auto first = kept.read_response();
  EXPECT_EQ(first.header("connection"), "keep-alive");
  EXPECT_EQ(kept.read_response().body, "x");
}

// ---------------------------------------------------------------- guard and token

TEST(Guard, LoopbackHostsAndOrigins) {
  for (std::string h : {"localhost", "localhost:8884", "127.0.0.1", "127.0.0.1:1", "[::1]", "[::1]:80", "LocalHost"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  // Refused hosts include other addresses, names that merely start with localhost, a port that is
  // not a number or is over 65535, an unclosed bracket and a userinfo part.
  for (std::string h : {"", "evil.com", "localhost.evil.com", "127.0.0.2", "[::2]", "localhost:x", "localhost:123456",
                        "127.0.0.1.nip.io", "[::1", "localhost@evil"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
  // An origin must use http or https in any case, name a loopback host and have no path. "null" is
  // refused.
  for (std::string o : {"http://localhost", "https://localhost:3000", "http://127.0.0.1:9", "http://[::1]", "HTTP://LOCALHOST"})
    EXPECT_TRUE(is_loopback_origin(o)) << o;
  for (std::string o : {"null", "http://evil.com", "file://", "http://", "http://localhost/", "ws://localhost",
                        "http://localhost.evil.com", "chrome-extension://abc"})
    EXPECT_FALSE(is_loopback_origin(o)) << o;
}

// Cancelling a child reaches its descendants but not its parent or siblings, while cancelling the
// root reaches them all. A callback runs once even if cancel is called again. A callback
// registered on a token that is already cancelled runs at once.
TEST(Cancellation, ChildrenFollowParentsNotTheOtherWay) {
  CancellationToken root;
  auto a = root.child();
  auto b = root.child();
  auto grandchild = a.child();
  int calls = 0;
  auto id = b.on_cancel([&] { ++calls; });
  a.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  root.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_EQ(calls, 1);
  root.cancel();
  EXPECT_EQ(calls, 1);
  b.remove(id);
  b.on_cancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace dalu::http
