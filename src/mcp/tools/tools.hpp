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

// Element input and element scripts (element.cpp).
Task<ToolResult> element_click(DaluBrowserServer& server, ClickRequest request);
Task<ToolResult> element_type(DaluBrowserServer& server, TypeRequest request);
Task<ToolResult> element_get_value(DaluBrowserServer& server, GetElementRequest request);
Task<ToolResult> element_set_value(DaluBrowserServer& server, SetValueRequest request);
Task<ToolResult> element_info(DaluBrowserServer& server, GetElementRequest request);
Task<ToolResult> element_wait(DaluBrowserServer& server, WaitForSelectorRequest request);
Task<ToolResult> element_hover(DaluBrowserServer& server, HoverRequest request);
Task<ToolResult> element_drag_drop(DaluBrowserServer& server, DragDropRequest request);
Task<ToolResult> file_upload(DaluBrowserServer& server, UploadFileRequest request);

// Keyboard and dialogs (input.cpp).
Task<ToolResult> key_press(DaluBrowserServer& server, KeyPressRequest request);
Task<ToolResult> dialog_accept(DaluBrowserServer& server, DialogAcceptRequest request);
Task<ToolResult> dialog_dismiss(DaluBrowserServer& server, PageIdRequest request);

}  // namespace dalu::mcp::tools
