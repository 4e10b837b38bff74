// Creating, listing and destroying browsers; opening and closing pages.
#include <string>
#include <utility>

#include "browser/activity.hpp"
#include "browser/options.hpp"
#include "browser/pool.hpp"
#include "events/events.hpp"
#include "mcp/tools/common.hpp"
#include "mcp/tools/tools.hpp"

namespace dalu::mcp::tools {

// Fields the request leaves out take the viewport constants or the server's headless default.
Task<ToolResult> browser_create(DaluBrowserServer& server, CreateBrowserRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: browser_create (headless: {})", debug_form(request.headless));
  browser::BrowserOptions options;
  options.user_agent = std::move(request.user_agent);
  // The browser executable is never taken from the request.
  options.chrome_path = std::nullopt;
  options.viewport_width = request.viewport_width.value_or(browser::kDefaultViewportWidth);
  options.viewport_height = request.viewport_height.value_or(browser::kDefaultViewportHeight);
  options.headless = request.headless.value_or(server.default_headless());
  // Read here because options is moved into given two lines down.
  const bool headless = options.headless;

  std::optional<browser::BrowserOptions> given(std::move(options));
  // The pool takes the options wrapped in an optional; its error becomes the tool's failure
  // through failed().
  auto created = co_await server.pool().create_browser(std::move(given));
  if (!created) co_return failed(created.error());
  const std::string& id = *created;

  // The entry has no page id; its text is headless=true or headless=false.
  server.activity_log().log(id, std::nullopt, "browser_create", headless ? "headless=true" : "headless=false");
  DALU_EVENT_INFO(kEventTarget, "Browser created: {}", id);
  co_return ToolResult::text("Created browser with ID: " + id);
}

Task<ToolResult> browser_destroy(DaluBrowserServer& server, BrowserIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: browser_destroy ({})", request.browser_id);
  // No result of destroy_browser is examined here; the log entry and reply follow once it returns.
  co_await server.pool().destroy_browser(request.browser_id);
  server.activity_log().log(request.browser_id, std::nullopt, "browser_destroy", "");
  co_return ToolResult::text("Destroyed browser: " + request.browser_id);
}

Task<ToolResult> browser_list(DaluBrowserServer& server) {
  const auto ids = server.pool().list_browsers();
  // The cap comes from the pool's config. With two browsers and max_browsers 5 the reply is Active
  // browsers (2/5 max): then one id per line; with none it is No active browsers (0/5 max).
  const std::string limit = std::to_string(server.pool().config().max_browsers);
  if (ids.empty()) co_return ToolResult::text("No active browsers (0/" + limit + " max)");
  std::string text = "Active browsers (" + std::to_string(ids.size()) + "/" + limit + " max):";
  for (const auto& id : ids) {
    text += '\n';
    text += id;
  }
  co_return ToolResult::text(std::move(text));
}

Task<ToolResult> page_create(DaluBrowserServer& server, CreatePageRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: page_create (browser: {}, url: {})", request.browser_id,
                  debug_form(request.url));
  auto instance = look_up_browser(server, request.browser_id);
  if (!instance) co_return std::move(instance).failure();

  // Copied before url is moved into new_page; a page opened without a URL logs an empty summary.
  std::string summary = request.url.value_or("");
  auto page = co_await (*instance)->new_page(std::move(request.url));
  if (!page) co_return failed(page.error());
  // A copy of the id, used for both the log entry and the reply.
  const std::string page_id = page->id();

  server.activity_log().log(request.browser_id, page_id, "page_create", std::move(summary));
  co_return ToolResult::text("Created page with ID: " + page_id + " in browser: " + request.browser_id);
}

// Unlike page_create, closing writes neither an event nor an activity entry.
Task<ToolResult> page_close(DaluBrowserServer& server, PageIdRequest request) {
  auto instance = look_up_browser(server, request.browser_id);
  if (!instance) co_return std::move(instance).failure();
  auto closed = co_await (*instance)->close_page(request.page_id);
  if (!closed) co_return failed(closed.error());
  co_return ToolResult::text("Closed page: " + request.page_id);
}

}  // namespace dalu::mcp::tools
