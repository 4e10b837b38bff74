/*
 * Builds the static description of every RPC method: its name, its description, its parameter
 * specs with reader and required flag, and its result shape. The table is built once, on the first
 * call to method_table. find_method adds a name index over that table, and method_spec reads the
 * entry at the position equal to the MethodId. For method_spec to find the right entry,
 * build_table must append methods in the same order as the MethodId enumerators. The dispatcher's
 * check for missing parameters relies on required parameters being listed before optional ones in
 * each method's list.
 */
#include "rpc/method_table.hpp"

#include <unordered_map>

namespace dalu::rpc {
namespace {

using R = ParamReader;

// Builds a spec with its required flag set; the dispatcher refuses a call where such a parameter
// is not found.
constexpr ParamSpec required(std::string_view name, ParamReader reader, std::string_view description) {
  return {name, reader, true, description};
}

// Builds a spec with its required flag clear; an optional parameter is never checked before the
// arm runs.
constexpr ParamSpec optional(std::string_view name, ParamReader reader, std::string_view description) {
  return {name, reader, false, description};
}

// The parameters most methods share.
constexpr ParamSpec kBrowserId = required("browser_id", R::text, "Browser instance ID");
constexpr ParamSpec kPageId = required("page_id", R::text, "Page ID");
constexpr ParamSpec kSelector = required("selector", R::text, "CSS selector for the element");

// Puts browser_id and page_id first, both required, then appends the rest in order. For example,
// on_page({kSelector}) gives browser_id, page_id, selector.
std::vector<ParamSpec> on_page(std::initializer_list<ParamSpec> rest = {}) {
  std::vector<ParamSpec> params{kBrowserId, kPageId};
  params.insert(params.end(), rest.begin(), rest.end());
  return params;
}

std::vector<MethodSpec> build_table() {
  using M = MethodId;
  // Each of these specs is shared by two methods: full_page by the two screenshot methods, and
  // width and height by the two viewport methods.
  const ParamSpec full_page =
      optional("full_page", R::boolean, "Capture full scrollable page (default: false)");
  const ParamSpec width = required("width", R::u32, "Viewport width in pixels");
  const ParamSpec height = required("height", R::u32, "Viewport height in pixels");

  std::vector<MethodSpec> t;
  t.reserve(kMethodCount);
  // A method's result shape defaults to generic; only the sessions and activity methods set
  // another shape.
  auto add = [&t](MethodId id, std::string_view name, std::string_view description,
                  std::vector<ParamSpec> params, ResultShape result = ResultShape::generic) {
    t.push_back(MethodSpec{id, name, description, std::move(params), result});
  };

  // Each add appends at the next index, so this call order has to match the MethodId order for
  // method_spec to work.
  add(M::rpc_health, "rpc.health", "Health check \u2014 returns service status", {});
  add(M::rpc_discover, "rpc.discover", "Returns this OpenRPC specification document", {});
  add(M::browser_create, "browser_create", "Create a new browser instance",
      {optional("headless", R::boolean, "Run in headless mode (default: true)"),
       optional("viewport_width", R::u32, "Viewport width in pixels (default: 1920)"),
       optional("viewport_height", R::u32, "Viewport height in pixels (default: 1080)"),
       optional("user_agent", R::text, "Custom user agent string")});
  add(M::browser_destroy, "browser_destroy", "Destroy a browser instance and free resources",
      {kBrowserId});
  add(M::browser_list, "browser_list", "List all active browser instances", {});
  add(M::browser_list_sessions, "browser_list_sessions",
      "List active browser sessions with their pages", {}, ResultShape::sessions);
  add(M::browser_get_activity, "browser_get_activity",
      "Return all recent activity log entries (capped at 100)", {}, ResultShape::activity);
  add(M::browser_get_session_activity, "browser_get_session_activity",
      "Return activity entries filtered to one browser", {kBrowserId}, ResultShape::activity);
  // Page creation needs only the browser, so it does not use on_page.
  add(M::page_create, "page_create", "Create a new page/tab in a browser",
      {kBrowserId, optional("url", R::text, "Optional URL to navigate to on creation")});
  add(M::page_navigate, "page_navigate", "Navigate a page to a URL",
      on_page({required("url", R::text, "URL to navigate to")}));
  add(M::page_navigate_back, "page_navigate_back", "Navigate the page back in history", on_page());
  add(M::page_navigate_forward, "page_navigate_forward", "Navigate the page forward in history",
      on_page());
  add(M::page_content, "page_content", "Get the HTML content of a page", on_page());
  add(M::page_title, "page_title", "Get the title of a page", on_page());
  add(M::page_url, "page_url", "Get the current URL of a page", on_page());
  add(M::page_close, "page_close", "Close a page/tab", on_page());
  add(M::page_screenshot, "page_screenshot",
      "Take a screenshot. Returns base64 data URI for small images, auto-saves to /tmp and "
      "returns file path for images over 100KB",
      on_page({full_page}));
  // Both parameters after the page ids are optional, so no call of this method is refused for
  // leaving them out.
  add(M::page_screenshot_save, "page_screenshot_save", "Take a screenshot and save to disk",
      on_page({optional("path", R::text, "File path to save the screenshot (optional)"), full_page}));
  add(M::page_pdf, "page_pdf", "Export a page to PDF and return as base64 data URI", on_page());
  add(M::element_click, "element_click", "Click an element on a page", on_page({kSelector}));
  add(M::element_type, "element_type", "Type text into an element",
      on_page({kSelector, required("text", R::text, "Text to type")}));
  add(M::element_hover, "element_hover", "Hover over an element", on_page({kSelector}));
  add(M::element_wait, "element_wait", "Wait for an element to appear",
      on_page({kSelector,
               optional("timeout_ms", R::u64, "Timeout in milliseconds (default: 30000)")}));
  add(M::element_info, "element_info", "Get information about an element", on_page({kSelector}));
  add(M::element_get_value, "element_get_value", "Get the value of a form element",
      on_page({kSelector}));
  add(M::element_set_value, "element_set_value", "Set the value of a form element",
      on_page({kSelector, required("value", R::text, "Value to set")}));
  add(M::element_drag_drop, "element_drag_drop", "Drag and drop an element to a target",
      on_page({required("source_selector", R::text, "CSS selector for the source element"),
               required("target_selector", R::text, "CSS selector for the target element")}));
  add(M::js_execute, "js_execute", "Execute JavaScript on a page (fire and forget)",
      on_page({required("expression", R::text, "JavaScript code to execute")}));
  add(M::js_evaluate, "js_evaluate", "Evaluate JavaScript and return the result",
      on_page({required("expression", R::text, "JavaScript expression to evaluate")}));
  add(M::js_evaluate_async, "js_evaluate_async",
      "Evaluate async JavaScript (supports await) and return the result",
      on_page({required("expression", R::text,
                        "JavaScript expression (can use await, e.g. 'return await fetch(...)')")}));
  add(M::key_press, "key_press", "Press a keyboard key",
      on_page({required("key", R::text, "Key to press (e.g. 'Enter', 'Escape', 'Tab')")}));
  add(M::file_upload, "file_upload", "Upload a file to a file input element",
      on_page({required("selector", R::text, "CSS selector for the file input"),
               required("file_path", R::text, "Path to the file to upload")}));
  // Both dimensions are required and read as u32.
  add(M::viewport_set, "viewport_set", "Set the viewport size", on_page({width, height}));
  add(M::viewport_set_mobile, "viewport_set_mobile", "Set mobile viewport emulation",
      on_page({width, height,
               optional("device_scale_factor", R::f64, "Device pixel ratio (default: 2.0)")}));
  add(M::page_wait_for_network_idle, "page_wait_for_network_idle",
      "Wait for network activity to settle (no in-flight fetch/XHR for idle_ms)",
      on_page({optional("idle_ms", R::u64, "Quiet period in ms before considered idle (default: 500)"),
               optional("timeout_ms", R::u64, "Maximum wait time in ms (default: 30000)")}));
  add(M::network_install, "network_install",
      "Install network request interception. Note: must be re-installed after full page "
      "navigations",
      on_page());
  add(M::network_requests, "network_requests", "Get captured network requests", on_page());
  add(M::network_clear, "network_clear", "Clear captured network requests", on_page());
  add(M::console_install, "console_install",
      "Install console message capture. Note: must be re-installed after full page navigations",
      on_page());
  add(M::console_messages, "console_messages", "Get captured console messages", on_page());
  add(M::console_clear, "console_clear", "Clear captured console messages", on_page());
  add(M::cookies_get, "cookies_get", "Get cookies for the current page", on_page());
  add(M::cookies_get_all, "cookies_get_all", "Get all cookies for the current page", on_page());
  // The required name and value come before the optional domain and path, keeping required
  // parameters ahead of optional ones.
  add(M::cookies_set, "cookies_set", "Set a cookie",
      on_page({required("name", R::text, "Cookie name"), required("value", R::text, "Cookie value"),
               optional("domain", R::text, "Cookie domain (optional)"),
               optional("path", R::text, "Cookie path (optional)")}));
  add(M::cookies_delete, "cookies_delete", "Delete a cookie by name",
      on_page({required("name", R::text, "Cookie name")}));
  add(M::dialog_accept, "dialog_accept", "Accept a browser dialog (alert/confirm/prompt)",
      on_page({optional("prompt_text", R::text, "Text to enter in prompt dialog (optional)")}));
  add(M::dialog_dismiss, "dialog_dismiss", "Dismiss a browser dialog", on_page());
  add(M::accessibility_snapshot, "accessibility_snapshot", "Get accessibility tree snapshot as JSON",
      on_page());
  add(M::accessibility_tree, "accessibility_tree", "Get accessibility tree as formatted text",
      on_page());
  return t;
}

}  // namespace

std::string_view schema_type(ParamReader reader) {
  // Maps each reader to the JSON Schema type name it accepts; u32 and u64 both map to "integer".
  switch (reader) {
    case ParamReader::text:
      return "string";
    case ParamReader::boolean:
      return "boolean";
    case ParamReader::u32:
    case ParamReader::u64:
      return "integer";
    case ParamReader::f64:
      return "number";
  }
  // Reached only for a reader value outside the listed enumerators; such a value falls back to
  // "string".
  return "string";
}

const ParamSpec* MethodSpec::param(std::string_view param_name) const {
  // A linear search over a short list; it returns the first spec with that name, or nullptr when
  // there is none.
  for (const ParamSpec& p : params) {
    if (p.name == param_name) return &p;
  }
  return nullptr;
}

const std::vector<MethodSpec>& method_table() {
  // A function-local static, so the table is built on the first call and then shared by every
  // caller.
  static const std::vector<MethodSpec> table = build_table();
  return table;
}

const MethodSpec* find_method(std::string_view name) {
  static const auto by_name = [] {
    // The keys view the names held by the static table, so they stay valid as long as the table
    // does. If two methods had the same name, emplace would keep the first.
    std::unordered_map<std::string_view, const MethodSpec*> map;
    for (const MethodSpec& m : method_table()) map.emplace(m.name, &m);
    return map;
  }();
  auto it = by_name.find(name);
  // An unknown name gives nullptr, which the dispatcher answers with -32601.
  return it == by_name.end() ? nullptr : it->second;
}

const MethodSpec& method_spec(MethodId id) {
  // Reads by position with no lookup, so the id's enumerator value has to equal its index in the
  // table.
  return method_table()[static_cast<std::size_t>(id)];
}

}  // namespace dalu::rpc
