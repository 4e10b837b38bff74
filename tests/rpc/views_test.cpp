// The session and activity views through the router, in process: JSON forms and key order.
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/pool.hpp"
#include "http/router.hpp"
#include "rpc/sessions.hpp"
#include "service/views.hpp"
#include "support/temp_env.hpp"

namespace dalu::service {
namespace {

namespace asio = boost::asio;
using ::testing::MatchesRegex;

// SetUp puts a pool and an activity log into state_ and registers the view routes on router_. Each
// get() then runs one request to completion on io_. tmp_ is declared first, so it is built before
// the other members and destroyed after them, outliving the pool.
class Views : public ::testing::Test {
 protected:
  void SetUp() override {
    browser::PoolConfig config;
    // This limit comes back unchanged as "max":7 in the sessions body.
    config.max_browsers = 7;
    state_.pool = browser::BrowserPool::create(io_.get_executor(), config);
    state_.activity_log = std::make_shared<browser::ActivityLog>(100);
    add_view_routes(router_, state_);
  }

  http::Response get(const std::string& path) {
    http::Request request;
    request.method = "GET";
    request.target = request.path = path;
    request.executor = io_.get_executor();
    router_.resolve(request);
    // The router has to resolve the request before dispatch; the coroutine's result, or its
    // exception, comes back through the future.
    auto done = asio::co_spawn(io_, router_.dispatch(request), asio::use_future);
    // run() returns once io_ runs out of work, and a stopped context runs nothing more. Without
    // restart, the second get() would block forever in done.get().
    io_.restart();
    io_.run();
    return done.get();
  }

  dalu::testing::TempTmpdir tmp_;  // the pool's start-up sweep looks only here
  asio::io_context io_;
  front::AppState state_;
  http::Router router_;
};

TEST_F(Views, SessionsOfAnEmptyPool) {
  auto r = get("/api/sessions");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  // An exact match pins the compact form and the key order: sessions, then count, then max.
  EXPECT_EQ(r.body, R"({"sessions":[],"count":0,"max":7})");
}

TEST_F(Views, ActivityInDeclaredOrderAndFilteredByExactId) {
  state_.activity_log->log("b1", "p1", "page_navigate", "url=http://127.0.0.1/\xe2\x80\x94");
  state_.activity_log->log("b2", std::nullopt, "element_click", "selector=#a");
  state_.activity_log->log("b1", std::nullopt, "element_type", "selector=#t");

  // The timestamp must be UTC with a Z suffix; fractional seconds are optional.
  const std::string ts = R"("timestamp":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?Z")";
  auto all = get("/api/activity");
  EXPECT_EQ(all.status, 200u);
  EXPECT_EQ(all.headers.get("content-type"), "application/json");
  // The entries keep the order they were logged in. An entry logged with std::nullopt has no
  // page_id key at all, rather than a null value.
  EXPECT_THAT(all.body, MatchesRegex(R"(\[\{)" + ts + R"(,"browser_id":"b1","page_id":"p1","command":"page_navigate",)"
                                     R"("args_summary":"url=http://127.0.0.1/[^"]+"\},)"
                                     R"(\{)" + ts + R"(,"browser_id":"b2","command":"element_click","args_summary":"selector=#a"\},)"
                                     R"(\{)" + ts + R"(,"browser_id":"b1","command":"element_type","args_summary":"selector=#t"\}\])"));
  EXPECT_NE(all.body.find("\xe2\x80\x94"), std::string::npos);  // written as itself, not escaped

  struct Case {
    std::string path;
    std::size_t entries;
  };
  // The id is percent-decoded before an exact, case-sensitive match, so b%31 finds b1's two
  // entries. B1 and a trailing %20 find none, and an unknown id gives an empty array with status
  // 200.
  const std::vector<Case> cases = {
      {"/api/activity/b1", 2}, {"/api/activity/b%31", 2}, {"/api/activity/b2", 1},
      {"/api/activity/B1", 0}, {"/api/activity/b1%20", 0}, {"/api/activity/nothing", 0},
  };
  for (const Case& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, 200u) << c.path;
    // Passing false makes bad JSON parse to a discarded value, so the is_array check fails instead
    // of the parse throwing.
    auto parsed = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(parsed.is_array()) << c.path << " " << r.body;
    EXPECT_EQ(parsed.size(), c.entries) << c.path;
  }
  // An escape that does not decode to valid text is refused with 400, not matched against the log.
  auto bad = get("/api/activity/%FF");
  EXPECT_EQ(bad.status, 400u);
}

TEST(PathSegment, DecodesEscapes) {
  EXPECT_EQ(path_segment_text("a%20b%2Fc"), "a b/c");
  // A malformed or truncated escape is kept as written. A decoded %2F becomes a slash inside the
  // segment and does not split it.
  EXPECT_EQ(path_segment_text("100%"), "100%");
  EXPECT_EQ(path_segment_text("%zz%4"), "%zz%4");
  EXPECT_EQ(path_segment_text("%C3%A9"), "\xc3\xa9");
  EXPECT_EQ(path_segment_text("%C3"), std::nullopt);
}

}  // namespace
}  // namespace dalu::service
