// Acting on elements by CSS selector: click, typing, waiting, file upload, form values, hover,
// drag and drop, element description.
#include <string>
#include <utility>

#include "browser/activity.hpp"
#include "events/events.hpp"
#include "jsonread/dump.hpp"
#include "mcp/tools/common.hpp"
#include "mcp/tools/tools.hpp"

namespace dalu::mcp::tools {

using browser::PageHandle;

// The event is emitted before run_on_page, so it appears whatever the click's outcome; the
// activity entry is written from the answer callable, together with the reply text.
Task<ToolResult> element_click(DaluBrowserServer& server, ClickRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: element_click (selector: {})", request.selector);
  co_return co_await run_on_page(
      server, request, [&](const PageHandle& page) { return page.click(request.selector); },
      [&] {
        server.activity_log().log(request.browser_id, request.page_id, "element_click", request.selector);
        return "Clicked element: " + request.selector;
      });
}

Task<ToolResult> element_type(DaluBrowserServer& server, TypeRequest request) {
  // The typed text may be a password: it is never part of an event.
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: element_type (selector: {}, text: ***)", request.selector);
  co_return co_await run_on_page(
      server, request, [&](const PageHandle& page) { return page.type_text(request.selector, request.text); },
      [&](const PageHandle::Typed& typed) {
        // When the page reports a password field, the log shows *** in place of the text; typing
        // abc into #user logs #user "abc". Both branches yield a temporary string, which the const
        // reference keeps alive.
        const std::string& shown = typed.password ? std::string("***") : request.text;
        server.activity_log().log(request.browser_id, request.page_id, "element_type",
                                  request.selector + " \"" + shown + "\"");
        return "Typed text into: " + request.selector;
      });
}

// The selector is moved into get_value, so request.selector is empty afterwards; AsText{} builds
// the reply from the value read, not from the request.
Task<ToolResult> element_get_value(DaluBrowserServer& server, GetElementRequest request) {
  co_return co_await run_on_page(
      server, request, [&](const PageHandle& page) { return page.get_value(std::move(request.selector)); },
      AsText{});
}

// The reply text is built from the selector when run_on_page is called, before the page is
// touched; set_value gets selector and value without a move.
Task<ToolResult> element_set_value(DaluBrowserServer& server, SetValueRequest request) {
  co_return co_await run_on_page(
      server, request, [&](const PageHandle& page) { return page.set_value(request.selector, request.value); },
      "Set value for: " + request.selector);
}

// The reply is the element info as ordered JSON, so its key order is the one to_ordered_json
// gives.
Task<ToolResult> element_info(DaluBrowserServer& server, GetElementRequest request) {
  co_return co_await run_on_page(
      server, request, [&](const PageHandle& page) { return page.get_element_info(std::move(request.selector)); },
      [](const browser::ElementInfo& info) { return AsPrettyJson{}(info.to_ordered_json()); });
}

Task<ToolResult> element_wait(DaluBrowserServer& server, WaitForSelectorRequest request) {
  co_return co_await run_on_page(
      server, request,
      [&](const PageHandle& page) {
        // Without timeout_ms the wait uses browser::kDefaultWaitTimeoutMs.
        return page.wait_for_selector(request.selector, request.timeout_ms.value_or(browser::kDefaultWaitTimeoutMs));
      },
      "Element found: " + request.selector);
}

Task<ToolResult> element_hover(DaluBrowserServer& server, HoverRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: element_hover (selector: {})", request.selector);
  co_return co_await run_on_page(
      server, request, [&](const PageHandle& page) { return page.hover(request.selector); },
      "Hovered over: " + request.selector);
}

// Reply example: source #a and target #b give Dragged '#a' to '#b'.
Task<ToolResult> element_drag_drop(DaluBrowserServer& server, DragDropRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: element_drag_drop (source: {}, target: {})",
                  request.source_selector, request.target_selector);
  co_return co_await run_on_page(
      server, request,
      [&](const PageHandle& page) { return page.drag_and_drop(request.source_selector, request.target_selector); },
      "Dragged '" + request.source_selector + "' to '" + request.target_selector + "'");
}

// Unlike element_type, the file path goes into the event as given.
Task<ToolResult> file_upload(DaluBrowserServer& server, UploadFileRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: file_upload (selector: {}, file: {})", request.selector,
                  request.file_path);
  co_return co_await run_on_page(
      server, request, [&](const PageHandle& page) { return page.upload_file(request.selector, request.file_path); },
      "File '" + request.file_path + "' uploaded to '" + request.selector + "'");
}

}  // namespace dalu::mcp::tools
