// Key presses and the answers to JavaScript dialogs.
#include <string>
#include <utility>

#include "events/events.hpp"
#include "mcp/tools/common.hpp"
#include "mcp/tools/tools.hpp"

namespace dalu::mcp::tools {

// The key name goes unchanged to press_key, the event and the reply, e.g. Pressed key: Enter.
Task<ToolResult> key_press(DaluBrowserServer& server, KeyPressRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: key_press (key: {})", request.key);
  co_return co_await run_on_page(
      server, request, [&](const browser::PageHandle& page) { return page.press_key(request.key); },
      "Pressed key: " + request.key);
}

// prompt_text is handed to dialog_accept as the request holds it; the event names no text.
Task<ToolResult> dialog_accept(DaluBrowserServer& server, DialogAcceptRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: dialog_accept");
  co_return co_await run_on_page(
      server, request, [&](const browser::PageHandle& page) { return page.dialog_accept(request.prompt_text); },
      "Dialog accepted");
}

Task<ToolResult> dialog_dismiss(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: dialog_dismiss");
  // The lambda captures nothing, since dismissing uses no request field.
  co_return co_await run_on_page(
      server, request, [](const browser::PageHandle& page) { return page.dialog_dismiss(); }, "Dialog dismissed");
}

}  // namespace dalu::mcp::tools
