// Cookies, viewport emulation, console and network capture, the network-idle wait and the
// accessibility views of a page.
#include <string>
#include <utility>

#include "events/events.hpp"
#include "jsonread/dump.hpp"
#include "mcp/json_text.hpp"
#include "mcp/tools/common.hpp"
#include "mcp/tools/tools.hpp"

namespace dalu::mcp::tools {

using browser::PageHandle;

// If format_float gives 3.0 the result is 3, 10.0 becomes 10, and 2.5 stays 2.5. The size check
// above 2 leaves a text of only .0 as it is, so the trim never empties it.
std::string scale_factor_text(double factor) {
  std::string text = format_float(factor);
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

Task<ToolResult> cookies_get(DaluBrowserServer& server, PageIdRequest request) {
  // The page's cookies come back as plain text, while cookies_get_all renders its result as pretty
  // JSON.
  co_return co_await run_on_page(
      server, request, [](const PageHandle& page) { return page.get_cookies(); }, AsText{});
}

Task<ToolResult> cookies_get_all(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: cookies_get_all");
  co_return co_await run_on_page(
      server, request, [](const PageHandle& page) { return page.get_all_cookies(); }, AsPrettyJson{});
}

Task<ToolResult> cookies_set(DaluBrowserServer& server, SetCookieRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: cookies_set (name: {})", request.name);
  co_return co_await run_on_page(
      server, request,
      [&](const PageHandle& page) {
        // Value, domain and path are moved in; name stays in the request, which the event and
        // reply text also read.
        return page.set_cookie(request.name, std::move(request.value), std::move(request.domain),
                               std::move(request.path));
      },
      "Cookie '" + request.name + "' set");
}

Task<ToolResult> cookies_delete(DaluBrowserServer& server, DeleteCookieRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: cookies_delete (name: {})", request.name);
  co_return co_await run_on_page(
      server, request, [&](const PageHandle& page) { return page.delete_cookie(request.name); },
      "Cookie '" + request.name + "' deleted");
}

Task<ToolResult> viewport_set(DaluBrowserServer& server, SetViewportRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: viewport_set ({}x{})", request.width, request.height);
  // Reply example: width 1280 and height 720 give Viewport set to 1280x720.
  co_return co_await run_on_page(
      server, request, [&](const PageHandle& page) { return page.set_viewport(request.width, request.height); },
      "Viewport set to " + std::to_string(request.width) + "x" + std::to_string(request.height));
}

Task<ToolResult> viewport_set_mobile(DaluBrowserServer& server, SetViewportMobileRequest request) {
  // Formatted once for both the event and the reply; 390x844 at 3.0 gives Mobile viewport set to
  // 390x844 @3x.
  const std::string factor = scale_factor_text(request.device_scale_factor);
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: viewport_set_mobile ({}x{} @{}x)", request.width, request.height,
                  factor);
  co_return co_await run_on_page(
      server, request,
      [&](const PageHandle& page) {
        // The page gets the raw factor, not its text form.
        return page.set_mobile_viewport(request.width, request.height, request.device_scale_factor);
      },
      "Mobile viewport set to " + std::to_string(request.width) + "x" + std::to_string(request.height) + " @" +
          factor + "x");
}

Task<ToolResult> console_install(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: console_install");
  co_return co_await run_on_page(
      server, request, [](const PageHandle& page) { return page.install_console_capture(); },
      "Console interceptor installed");
}

Task<ToolResult> console_messages(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: console_messages");
  co_return co_await run_on_page(
      server, request, [](const PageHandle& page) { return page.get_console_messages(); },
      [](const std::vector<browser::ConsoleMessage>& messages) {
        // Starting from an explicit array makes an empty message list print as [] rather than
        // null.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        // Each message supplies its own JSON, in the order of the vector.
        for (const auto& message : messages) list.push_back(message.to_json());
        return AsPrettyJson{}(list);
      });
}

Task<ToolResult> console_clear(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: console_clear");
  co_return co_await run_on_page(
      server, request, [](const PageHandle& page) { return page.clear_console_messages(); },
      "Console messages cleared");
}

Task<ToolResult> network_install(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: network_install");
  co_return co_await run_on_page(
      server, request, [](const PageHandle& page) { return page.install_network_capture(); },
      "Network interceptor installed");
}

Task<ToolResult> network_requests(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: network_requests");
  // Captured requests are printed as pretty JSON with no reshaping here.
  co_return co_await run_on_page(
      server, request, [](const PageHandle& page) { return page.get_network_requests(); }, AsPrettyJson{});
}

Task<ToolResult> network_clear(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: network_clear");
  co_return co_await run_on_page(
      server, request, [](const PageHandle& page) { return page.clear_network_requests(); },
      "Network requests cleared");
}

Task<ToolResult> page_wait_for_network_idle(DaluBrowserServer& server, WaitForNetworkIdleRequest request) {
  co_return co_await run_on_page(
      server, request,
      [&](const PageHandle& page) {
        // Missing fields fall back to kDefaultNetworkIdleMs for the idle span and
        // kDefaultWaitTimeoutMs for the whole wait, the same timeout default element_wait uses.
        return page.wait_for_network_idle(request.idle_ms.value_or(browser::kDefaultNetworkIdleMs),
                                          request.timeout_ms.value_or(browser::kDefaultWaitTimeoutMs));
      },
      "Network is idle");
}

Task<ToolResult> accessibility_tree(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: accessibility_tree");
  // Tree and snapshot come from separate PageHandle members; both are printed as pretty JSON.
  co_return co_await run_on_page(
      server, request, [](const PageHandle& page) { return page.get_accessibility_tree(); }, AsPrettyJson{});
}

Task<ToolResult> accessibility_snapshot(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: accessibility_snapshot");
  co_return co_await run_on_page(
      server, request, [](const PageHandle& page) { return page.get_accessibility_snapshot(); }, AsPrettyJson{});
}

}  // namespace dalu::mcp::tools
