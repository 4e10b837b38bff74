// Every call ends: a crashed page fails calls at once until it is navigated, a wait ends when its
// browser goes, and a wait whose client leaves is cancelled and gives its socket back. Black-box
// against the built service, at both doors (JSON-RPC and MCP), with pages from a loopback server.
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/harness.hpp"
#include "support/page_server.hpp"

namespace dalu::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kForever = 18446744073709551615ull;  // the largest time limit a wait takes

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The outcome of one call at either door: its result text or object, or its error text.
struct Outcome {
  bool ok = false;
  std::string text;  // the error text, or the MCP tool's answer text
  json result;       // the JSON-RPC result
};

enum class Door { rpc, mcp };
const char* door_name(Door d) { return d == Door::rpc ? "JSON-RPC" : "MCP"; }

std::string request_for(Door door, const std::string& method, const json& params) {
  if (door == Door::rpc) {
    json body{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}};
    return build_request("POST", "/rpc", {{"Content-Type", "application/json"}}, body.dump());
  }
  json body{{"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", {{"name", method}, {"arguments", params}}}, {"id", 1}};
  return build_request("POST", "/mcp",
                       {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}},
                       body.dump());
}

Outcome read_outcome(Door door, const HttpResponse& r) {
  Outcome o;
  std::string text = r.body;
  if (door == Door::mcp) {
    // One event: its data line is the JSON-RPC answer.
    auto at = text.find("data: ");
    if (at == std::string::npos) return Outcome{false, "no answer (HTTP " + std::to_string(r.status) + ")", {}};
    text = text.substr(at + 6, text.find('\n', at) - at - 6);
  }
  json answer = json::parse(text, nullptr, false);
  if (answer.is_discarded()) return Outcome{false, "unreadable answer: " + r.body, {}};
  if (answer.contains("error")) return Outcome{false, answer["error"].value("message", std::string()), {}};
  o.ok = true;
  o.result = answer["result"];
  if (door == Door::mcp) {
    const json& content = o.result["content"];
    if (content.is_array() && !content.empty()) o.text = content[0].value("text", std::string());
    if (o.result.value("isError", false)) o.ok = false;
  }
  return o;
}

Outcome call(Door door, const Endpoint& ep, const std::string& method, const json& params,
             std::chrono::milliseconds wait = 120s) {
  Connection c(ep, wait);
  if (!c.connected() || !c.send(request_for(door, method, params))) return Outcome{false, "not sent", {}};
  return read_outcome(door, c.read_response());
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// Polls `check` every 50 ms until it holds or `limit` passes; returns whether it held.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!check()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A service of its own for each test (its descriptors are counted), with one browser and one page.
class CallsEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = Service::start();
    ASSERT_TRUE(service_->running()) << service_->err();
    pages_.set("/t", "<!doctype html><html><head><title>Still here</title></head><body>t</body></html>");
    // A launch that ran past the service's limit on a loaded machine is made again.
    auto b = call(Door::rpc, ep(), "browser_create", {{"headless", true}});
    for (int tries = 1; !b.ok && b.text.find("Browser launch timed out") != std::string::npos && tries < 3; ++tries)
      b = call(Door::rpc, ep(), "browser_create", {{"headless", true}});
    ASSERT_TRUE(b.ok) << b.text;
    browser_ = b.result.value("browser_id", "");
    auto p = call(Door::rpc, ep(), "page_create", {{"browser_id", browser_}, {"url", pages_.url("/t")}});
    ASSERT_TRUE(p.ok) << p.text;
    page_ = p.result.value("page_id", "");
  }
  void TearDown() override {
    if (!service_->running()) return;
    if (!browser_.empty()) (void)call(Door::rpc, ep(), "browser_destroy", {{"browser_id", browser_}});
    EXPECT_EQ(service_->stop(), 0);
  }

  Endpoint ep() const { return service_->tcp(); }
  json on_page(json more = json::object()) const {
    more["browser_id"] = browser_;
    more["page_id"] = page_;
    return more;
  }

  std::unique_ptr<Service> service_;
  dalu::testing::PageServer pages_;
  std::string browser_, page_;
};

TEST_F(CallsEnd, CrashedPageFailsAtOnceUntilANavigationBringsItBack) {
  for (Door door : {Door::rpc, Door::mcp}) {
    SCOPED_TRACE(door_name(door));
    // The renderer dies; whatever the navigation itself answers, the page is crashed afterwards.
    (void)call(door, ep(), "page_navigate", on_page({{"url", "chrome://crash"}}));
    // Each call that needs the renderer fails at once with the crash text, far inside the 30 s
    // command limit it used to wait out.
    for (const char* method : {"page_title", "js_evaluate"}) {
      const auto start = Clock::now();
      auto r = call(door, ep(), method, on_page({{"expression", "6*7"}}));
      EXPECT_FALSE(r.ok) << method;
      EXPECT_THAT(r.text, HasSubstr("the page crashed")) << method;
      EXPECT_LT(seconds_since(start), 10.0) << method;
    }
    auto waited = call(door, ep(), "element_wait", on_page({{"selector", "#never"}, {"timeout_ms", kForever}}), 60s);
    EXPECT_FALSE(waited.ok);
    EXPECT_THAT(waited.text, HasSubstr("the page crashed"));

    // A navigation brings it back and clears the mark.
    auto nav = call(door, ep(), "page_navigate", on_page({{"url", pages_.url("/t")}}));
    EXPECT_TRUE(nav.ok) << nav.text;
    auto title = call(door, ep(), "page_title", on_page());
    ASSERT_TRUE(title.ok) << title.text;
    EXPECT_THAT(door == Door::rpc ? title.result.dump() : title.text, HasSubstr("Still here"));
  }
}

TEST_F(CallsEnd, AWaitWithoutLimitEndsWhenItsBrowserIsDestroyed) {
  auto wait_at = [&](Door door) {
    return std::async(std::launch::async, [this, door] {
      auto r = call(door, ep(), "element_wait", on_page({{"selector", "#never"}, {"timeout_ms", kForever}}), 60s);
      return std::pair{r, Clock::now()};
    });
  };
  auto by_rpc = wait_at(Door::rpc);
  auto by_mcp = wait_at(Door::mcp);
  // Both waits are polling: the page does not have the element.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(by_rpc.wait_for(0s), std::future_status::timeout);
  ASSERT_EQ(by_mcp.wait_for(0s), std::future_status::timeout);

  const auto destroyed = Clock::now();
  auto d = call(Door::rpc, ep(), "browser_destroy", {{"browser_id", browser_}});
  EXPECT_TRUE(d.ok) << d.text;
  browser_.clear();
  for (auto* f : {&by_rpc, &by_mcp}) {
    auto [r, ended] = f->get();
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.text, HasSubstr("receiver is gone"));
    EXPECT_LT(std::chrono::duration<double>(ended - destroyed).count(), 10.0);
  }
}

TEST_F(CallsEnd, WaitsWhoseClientsLeaveGiveTheirSocketsBack) {
  ASSERT_TRUE(call(Door::rpc, ep(), "js_evaluate", on_page({{"expression", "1"}})).ok);
  const pid_t pid = service_->pid();
  const std::size_t baseline = open_descriptors(pid);

  // 50 waits, half at each door, over both listeners; each client leaves without its answer.
  constexpr int kWaits = 50;
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < kWaits; ++i) {
    const Door door = i % 2 ? Door::mcp : Door::rpc;
    const Endpoint at = i % 4 < 2 ? service_->tcp() : service_->unix_socket();
    clients.push_back(std::make_unique<Connection>(at, 10s));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send(
        request_for(door, "element_wait", on_page({{"selector", "#never"}, {"timeout_ms", kForever}}))));
  }
  // (The connection of the call before may still be closing: a little slack.)
  EXPECT_TRUE(eventually([&] { return open_descriptors(pid) + 3 >= baseline + kWaits; }, 30s))
      << "the service holds " << open_descriptors(pid) << " descriptors, " << baseline << " before";
  std::this_thread::sleep_for(300ms);  // every wait has looked at the page at least once
  clients.clear();

  const bool released = eventually([&] { return open_descriptors(pid) <= baseline + 3; }, 30s);
  EXPECT_TRUE(released) << "the service holds " << open_descriptors(pid) << " descriptors, " << baseline << " before";

  // The page serves the next caller as before.
  auto r = call(Door::rpc, ep(), "js_evaluate", on_page({{"expression", "6*7"}}));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.result.value("result", std::string()), "42");
}

}  // namespace
}  // namespace dalu::test
