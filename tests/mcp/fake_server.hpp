#pragma once
// A stand-in MCP handler for tests that need no browser: a few tools of the catalog whose bodies
// echo what they were given.
#include <chrono>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/protocol.hpp"
#include "mcp/requests.hpp"
#include "mcp/router.hpp"

namespace dalu::mcp {

// A handler with three tools of the catalog whose bodies echo what they got.
class FakeServer final : public ServerHandler {
 public:
  static Task<ToolResult> close(FakeServer& s, PageIdRequest r) {
    ++s.body_runs;
    if (r.page_id == "bad") co_return ToolResult::error("Page error: it broke");
    co_return ToolResult::text("closed " + r.browser_id + "/" + r.page_id);
  }
  static Task<ToolResult> list(FakeServer& s) {
    ++s.body_runs;
    co_return ToolResult::text("line one\nline \"two\"");
  }
  // Waits `url` milliseconds, then answers "waited".
  static Task<ToolResult> slow(FakeServer& s, NavigateRequest r) {
    ++s.body_runs;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(std::stoi(r.url)));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return ToolResult::text("waited");
  }
  static Task<ToolResult> create(FakeServer& s, CreateBrowserRequest r) {
    ++s.body_runs;
    co_return ToolResult::text(r.headless ? (*r.headless ? "Some(true)" : "Some(false)") : "None");
  }

  FakeServer() {
    router.add<tool_index("browser_create"), &FakeServer::create>()
        .add_without_arguments<tool_index("browser_list"), &FakeServer::list>()
        .add<tool_index("page_navigate"), &FakeServer::slow>()
        .add<tool_index("page_close"), &FakeServer::close>();
  }

  InitializeInfo initialize_info() const override {
    nlohmann::ordered_json caps;
    caps["tools"] = nlohmann::ordered_json::object();
    return {"2025-03-26", caps, "Use the tools."};
  }
  nlohmann::ordered_json list_tools() const override { return router.list(); }
  Task<ToolResult> call_tool(std::string_view name, const nlohmann::json* arguments) override {
    return router.call(*this, name, arguments);
  }

  ToolRouter<FakeServer> router;
  int body_runs = 0;
};

}  // namespace dalu::mcp
