/*
 * Resolves browser and page ids through the server's pool into a Found value, turning a miss into
 * a -32603 "not found" result, and renders optional arguments in a debug form. look_up_page reuses
 * look_up_browser, so an unknown browser is reported before the page is tried.
 */
#include "mcp/tools/common.hpp"

#include "browser/pool.hpp"
#include "mcp/json_text.hpp"

namespace dalu::mcp::tools {

Found<std::shared_ptr<browser::BrowserInstance>> look_up_browser(const DaluBrowserServer& server,
                                                                 const std::string& browser_id) {
  auto instance = server.pool().get_browser(browser_id);
  if (!instance) return ToolResult::error("Browser not found: " + browser_id);
  return instance;
}

Found<PageTarget> look_up_page(const DaluBrowserServer& server, const std::string& browser_id,
                               const std::string& page_id) {
  auto instance = look_up_browser(server, browser_id);
  // failure() is &&-qualified, hence the move; the browser's error result passes through
  // unchanged.
  if (!instance) return std::move(instance).failure();
  auto page = (*instance)->get_page(page_id);
  if (!page) return ToolResult::error("Page not found: " + page_id);
  return PageTarget{std::move(*instance), std::move(*page)};
}

std::string debug_form(const std::optional<bool>& value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

std::string debug_form(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + debug_quote(*value) + ")";
}

}  // namespace dalu::mcp::tools
