/*
 * Declares the tool coroutines, grouped by the source file that defines each group. Each one takes
 * the server by reference and its typed request by value, and yields a Task<ToolResult>;
 * browser_list alone takes no request. Taking the request by value places it in the coroutine
 * frame, which is what lets the bodies capture request fields by reference across their awaits.
 * scale_factor_text is the one plain function among them, shared by the viewport tools for their
 * texts.
 */
#pragma once
// The tool bodies, grouped by area (one .cpp per group). Each runs after its arguments were read
// and answers one text or an error (see the call conventions in tools/common.hpp).
#include <string>

#include "mcp/requests.hpp"
#include "mcp/router.hpp"
#include "mcp/server.hpp"

namespace dalu::mcp::tools {

// Browser and page lifecycle (lifecycle.cpp).
Task<ToolResult> browser_create(DaluBrowserServer& server, CreateBrowserRequest request);
// Takes only a browser id, unlike the page tools, which name a page through PageIdRequest or a
// request built on the same ids.
Task<ToolResult> browser_destroy(DaluBrowserServer& server, BrowserIdRequest request);
// Reads the pool directly, so it has no request to take.
Task<ToolResult> browser_list(DaluBrowserServer& server);
// The url in the request is optional; the body passes it on to new_page as given.
Task<ToolResult> page_create(DaluBrowserServer& server, CreatePageRequest request);
Task<ToolResult> page_close(DaluBrowserServer& server, PageIdRequest request);

// Cookies, viewport, console and network capture, network idle, accessibility (page_state.cpp).
Task<ToolResult> cookies_get(DaluBrowserServer& server, PageIdRequest request);
// cookies_get answers plain text while cookies_get_all answers pretty JSON, though both take only
// a page.
Task<ToolResult> cookies_get_all(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> cookies_set(DaluBrowserServer& server, SetCookieRequest request);
Task<ToolResult> cookies_delete(DaluBrowserServer& server, DeleteCookieRequest request);
Task<ToolResult> viewport_set(DaluBrowserServer& server, SetViewportRequest request);
// Its event and reply show the scale factor through scale_factor_text, declared below.
Task<ToolResult> viewport_set_mobile(DaluBrowserServer& server, SetViewportMobileRequest request);
Task<ToolResult> console_install(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> console_messages(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> console_clear(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> network_install(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> network_requests(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> network_clear(DaluBrowserServer& server, PageIdRequest request);
// Both timing fields of the request are optional and fall back to defaults in the body.
Task<ToolResult> page_wait_for_network_idle(DaluBrowserServer& server, WaitForNetworkIdleRequest request);
Task<ToolResult> accessibility_tree(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> accessibility_snapshot(DaluBrowserServer& server, PageIdRequest request);
// A device scale factor as answer texts show it: shortest form, no ".0" when whole (3, 2.5).
std::string scale_factor_text(double factor);
// Navigation, history, reading, capture and scripts (page.cpp).
Task<ToolResult> page_navigate(DaluBrowserServer& server, NavigateRequest request);
// Back and forward need nothing beyond the page the request names.
Task<ToolResult> page_navigate_back(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> page_navigate_forward(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> page_url(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> page_title(DaluBrowserServer& server, PageIdRequest request);
Task<ToolResult> page_content(DaluBrowserServer& server, PageIdRequest request);
// page_screenshot answers either a PNG data URL or the path of a file it wrote;
// page_screenshot_save answers a file path or an error.
Task<ToolResult> page_screenshot(DaluBrowserServer& server, ScreenshotRequest request);
Task<ToolResult> page_screenshot_save(DaluBrowserServer& server, SaveScreenshotRequest request);
Task<ToolResult> page_pdf(DaluBrowserServer& server, PageIdRequest request);
// The three script tools share EvaluateRequest and differ in the PageHandle member they call and
// in how the result is shown.
Task<ToolResult> js_execute(DaluBrowserServer& server, EvaluateRequest request);
Task<ToolResult> js_evaluate(DaluBrowserServer& server, EvaluateRequest request);
Task<ToolResult> js_evaluate_async(DaluBrowserServer& server, EvaluateRequest request);
// Element input and element scripts (element.cpp).
Task<ToolResult> element_click(DaluBrowserServer& server, ClickRequest request);
// The typed text never reaches an event, and reaches the activity log only when the page says the
// field is not a password.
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
// Accepting has its own request for the prompt text; dismissing needs just the page.
Task<ToolResult> dialog_accept(DaluBrowserServer& server, DialogAcceptRequest request);
Task<ToolResult> dialog_dismiss(DaluBrowserServer& server, PageIdRequest request);

}  // namespace dalu::mcp::tools
