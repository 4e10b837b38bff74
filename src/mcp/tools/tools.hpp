#pragma once
// The tool bodies, grouped by area (one .cpp per group). Each runs after its arguments were read
// and answers one text or an error (see the call conventions in tool_common.hpp).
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

}  // namespace dalu::mcp::tools
