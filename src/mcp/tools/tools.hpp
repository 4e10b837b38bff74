#pragma once
// The tool bodies, grouped by area (one .cpp per group). Each runs after its arguments were read
// and answers one text or an error (see the call conventions in tool_common.hpp).
#include <string>

#include "mcp/requests.hpp"
#include "mcp/router.hpp"
#include "mcp/server.hpp"

namespace dalu::mcp::tools {

// Browser and page lifecycle (lifecycle.cpp).
Task<ToolResult> browser_create(DaluBrowserServer& server, CreateBrowserRequest request);
Task<ToolResult> browser_destroy(DaluBrowserServer& server, BrowserIdRequest request);
Task<ToolResult> browser_list(DaluBrowserServer& server);
Task<ToolResult> page_create(DaluBrowserServer& server, CreatePageRequest request);
Task<ToolResult> page_close(DaluBrowserServer& server, PageIdRequest request);

// Cookies, viewport, console and network capture, network idle, accessibility (page_state.cpp).
Task<ToolResult> cookies_get(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> cookies_get_all(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> cookies_set(DaluBrowserServer& server, SetCookieRequest request);
Task<ToolResult> cookies_delete(DaluBrowserServer& server, DeleteCookieRequest request);
Task<ToolResult> viewport_set(DaluBrowserServer& server, SetViewportRequest request);
Task<ToolResult> viewport_set_mobile(DaluBrowserServer& server, SetViewportMobileRequest request);
Task<ToolResult> console_install(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> console_messages(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> console_clear(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> network_install(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> network_requests(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> network_clear(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> page_wait_for_network_idle(DaluBrowserServer& server, WaitForNetworkIdleRequest request);
Task<ToolResult> accessibility_tree(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> accessibility_snapshot(DaluBrowserServer& server, PageIdRequest request);
// A device scale factor as answer texts show it: shortest form, no ".0" when whole (3, 2.5).
std::string scale_factor_text(double factor);

}  // namespace dalu::mcp::tools
