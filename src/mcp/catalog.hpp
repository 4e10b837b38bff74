/*
 * A fixed table of the 44 browser tools, each with its name, the description clients are shown and
 * the request record that reads its arguments. `find_tool_spec` looks a name up by a linear scan,
 * at run time or in constant expressions. `tool_index` turns a name into a position during
 * compilation only, so callers can index `kToolCatalog` with a constant that is checked when the
 * program is built. Several tools share one record: many take only a page id, and the three
 * JavaScript tools share `EvaluateRequest`.
 */
#pragma once
// The browser tools the MCP handler offers: name, description and request record of each, in
// registration order. A tool is listed by the registry once its body is registered.
#include <array>
#include <cstddef>
#include <string_view>

namespace dalu::mcp {

// One catalog row. The views point at string literals, so rows need no storage of their own and
// the whole table can be `constexpr`.
struct ToolSpec {
  std::string_view name;
  std::string_view description;
  std::string_view record;  // name of the request record; empty for a tool without arguments
};

// The element count is part of the type. Too many initializers fail to compile, while too few
// would leave trailing rows with empty fields. Names must stay unique, because both look-ups stop
// at the first match and a later duplicate could never be found.
inline constexpr std::array<ToolSpec, 44> kToolCatalog{{
    {"browser_create", "Create a new browser instance. Returns the browser_id for use in subsequent calls.",
     "CreateBrowserRequest"},
    {"browser_destroy", "Destroy a browser instance and free its resources.", "BrowserIdRequest"},
    {"browser_list", "List all active browser instances.", ""},
    {"page_create", "Create a new page/tab in a browser. Optionally navigate to a URL.", "CreatePageRequest"},
    {"page_navigate", "Navigate a page to a URL.", "NavigateRequest"},
    {"page_url", "Get the current URL of a page.", "PageIdRequest"},
    {"page_title", "Get the title of a page.", "PageIdRequest"},
    {"page_content", "Get the HTML content of a page.", "PageIdRequest"},
    {"page_screenshot",
     "Take a screenshot. Returns base64 for small images, auto-saves to /tmp for images over 100KB to avoid "
     "token limits.",
     "ScreenshotRequest"},
    {"page_screenshot_save", "Take a screenshot of a page and save it to disk. Returns the file path.",
     "SaveScreenshotRequest"},
    {"page_pdf", "Generate a PDF of a page. Returns base64-encoded PDF.", "PageIdRequest"},
    {"page_close", "Close a page/tab.", "PageIdRequest"},
    {"element_click", "Click an element on the page by CSS selector.", "ClickRequest"},
    {"element_type", "Type text into an element on the page.", "TypeRequest"},
    {"element_get_value", "Get the value of an input element.", "GetElementRequest"},
    {"element_set_value", "Set the value of an input element.", "SetValueRequest"},
    {"element_info", "Get information about an element (tag, text, attributes).", "GetElementRequest"},
    {"element_wait", "Wait for an element to appear on the page.", "WaitForSelectorRequest"},
    {"js_execute", "Execute JavaScript in the page context and return the result.", "EvaluateRequest"},
    {"js_evaluate", "Evaluate a JavaScript expression and return its string value.", "EvaluateRequest"},
    {"js_evaluate_async",
     "Evaluate async JavaScript (supports await). Expression is wrapped in async IIFE, use 'return' for "
     "results.",
     "EvaluateRequest"},
    {"page_wait_for_network_idle",
     "Wait for network activity to settle. Resolves when no fetch/XHR requests are in-flight for idle_ms. "
     "Essential for SPA testing.",
     "WaitForNetworkIdleRequest"},
    {"cookies_get", "Get all cookies from the current page.", "PageIdRequest"},
    {"page_navigate_back", "Navigate back in browser history.", "PageIdRequest"},
    {"page_navigate_forward", "Navigate forward in browser history.", "PageIdRequest"},
    {"element_hover", "Hover over an element to trigger hover states, tooltips, dropdowns, etc.", "HoverRequest"},
    {"key_press", "Press a keyboard key (e.g., 'Enter', 'Escape', 'Tab', 'ArrowDown').", "KeyPressRequest"},
    {"dialog_accept",
     "Accept a JavaScript dialog (alert, confirm, prompt). Optionally provide text for prompt dialogs.",
     "DialogAcceptRequest"},
    {"dialog_dismiss", "Dismiss a JavaScript dialog (alert, confirm, prompt).", "PageIdRequest"},
    {"console_install", "Install console message interceptor. Call this before console_messages to start capturing.",
     "PageIdRequest"},
    {"console_messages", "Get console messages (log, warn, error, info, debug) from the page.", "PageIdRequest"},
    {"console_clear", "Clear captured console messages.", "PageIdRequest"},
    {"viewport_set", "Set the viewport size for responsive testing.", "SetViewportRequest"},
    {"viewport_set_mobile", "Set the viewport to emulate a mobile device with device scale factor.",
     "SetViewportMobileRequest"},
    {"cookies_set", "Set a cookie on the page.", "SetCookieRequest"},
    {"cookies_delete", "Delete a cookie by name.", "DeleteCookieRequest"},
    {"cookies_get_all", "Get all cookies as a structured JSON array.", "PageIdRequest"},
    {"file_upload", "Upload a file to a file input element.", "UploadFileRequest"},
    {"element_drag_drop", "Drag an element and drop it on a target element.", "DragDropRequest"},
    {"network_install", "Install network request interceptor. Call before navigation to capture requests.",
     "PageIdRequest"},
    {"network_requests", "Get captured network requests as JSON.", "PageIdRequest"},
    {"network_clear", "Clear captured network requests.", "PageIdRequest"},
    {"accessibility_tree", "Get the full accessibility tree (AX tree) of the page.", "PageIdRequest"},
    {"accessibility_snapshot", "Get a simplified accessibility snapshot of interactive elements.", "PageIdRequest"},
}};

// The catalog entry of `name`, or nullptr.
constexpr const ToolSpec* find_tool_spec(std::string_view name) {
  // A linear scan over the 44 rows in catalog order. The returned pointer is into the static
  // table, so it stays valid for the whole program.
  for (const auto& spec : kToolCatalog) {
    if (spec.name == name) return &spec;
  }
  // No row has an empty name, so an empty or unknown name both end here.
  return nullptr;
}

// Position of `name` in the catalog; a name that is not there does not compile where a constant
// is required.
consteval std::size_t tool_index(std::string_view name) {
  // For example, `tool_index("browser_list")` yields 2, since the first three rows are
  // browser_create, browser_destroy and browser_list.
  for (std::size_t i = 0; i < kToolCatalog.size(); ++i) {
    if (kToolCatalog[i].name == name) return i;
  }
  // Reaching a throw during constant evaluation makes the call not a constant expression. Because
  // the function is `consteval`, a misspelt name is therefore a compile error rather than a
  // run-time failure.
  throw "unknown tool name";
}

}  // namespace dalu::mcp
