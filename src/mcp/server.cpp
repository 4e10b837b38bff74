/*
 * Builds DaluBrowserServer and wires up its three protocol entry points. with_activity_log creates
 * a new ToolRouter through tool_router() on every call and hands it, with the shared pool and
 * activity log, to the private constructor. list_tools and call_tool forward to that router, and
 * initialize_info answers with fixed protocol text. Because tool_router() registers every tool
 * anew, a duplicate registration throws from whichever call builds a server.
 */
#include "mcp/server.hpp"

#include <utility>

#include "mcp/tools/tools.hpp"

namespace dalu::mcp {

// Takes the router by value and moves it and both shared pointers in, so the pool and log stay
// shared with their other holders while the registry belongs to this server alone.
DaluBrowserServer::DaluBrowserServer(std::shared_ptr<browser::BrowserPool> pool,
                                     std::shared_ptr<browser::ActivityLog> activity_log,
                                     ToolRouter<DaluBrowserServer> router, bool default_headless)
    : pool_(std::move(pool)),
      activity_log_(std::move(activity_log)),
      tool_router_(std::move(router)),
      default_headless_(default_headless) {}

DaluBrowserServer DaluBrowserServer::with_activity_log(std::shared_ptr<browser::BrowserPool> pool,
                                                       bool default_headless,
                                                       std::shared_ptr<browser::ActivityLog> activity_log) {
  // The public factory takes headless before the activity log, while the constructor takes it
  // last; the arguments are reordered here.
  return DaluBrowserServer(std::move(pool), std::move(activity_log), tool_router(), default_headless);
}

ToolRouter<DaluBrowserServer> DaluBrowserServer::tool_router() {
  // Each tool_index(name) is a template argument, so it is evaluated at compile time and selects
  // the catalog entry that the static_asserts in add check against.
  ToolRouter<DaluBrowserServer> r;
  // In catalog order: tools/list shows them as registered.
  r.add<tool_index("browser_create"), &tools::browser_create>();
  r.add<tool_index("browser_destroy"), &tools::browser_destroy>();
  // The only tool registered without arguments: its body takes just the server, and its schema is
  // the shared no_arguments_schema.
  r.add_without_arguments<tool_index("browser_list"), &tools::browser_list>();
  r.add<tool_index("page_create"), &tools::page_create>();
  r.add<tool_index("page_navigate"), &tools::page_navigate>();
  r.add<tool_index("page_url"), &tools::page_url>();
  r.add<tool_index("page_title"), &tools::page_title>();
  r.add<tool_index("page_content"), &tools::page_content>();
  r.add<tool_index("page_screenshot"), &tools::page_screenshot>();
  r.add<tool_index("page_screenshot_save"), &tools::page_screenshot_save>();
  r.add<tool_index("page_pdf"), &tools::page_pdf>();
  r.add<tool_index("page_close"), &tools::page_close>();
  r.add<tool_index("element_click"), &tools::element_click>();
  r.add<tool_index("element_type"), &tools::element_type>();
  r.add<tool_index("element_get_value"), &tools::element_get_value>();
  r.add<tool_index("element_set_value"), &tools::element_set_value>();
  r.add<tool_index("element_info"), &tools::element_info>();
  r.add<tool_index("element_wait"), &tools::element_wait>();
  r.add<tool_index("js_execute"), &tools::js_execute>();
  r.add<tool_index("js_evaluate"), &tools::js_evaluate>();
  r.add<tool_index("js_evaluate_async"), &tools::js_evaluate_async>();
  r.add<tool_index("page_wait_for_network_idle"), &tools::page_wait_for_network_idle>();
  r.add<tool_index("cookies_get"), &tools::cookies_get>();
  r.add<tool_index("page_navigate_back"), &tools::page_navigate_back>();
  r.add<tool_index("page_navigate_forward"), &tools::page_navigate_forward>();
  r.add<tool_index("element_hover"), &tools::element_hover>();
  r.add<tool_index("key_press"), &tools::key_press>();
  r.add<tool_index("dialog_accept"), &tools::dialog_accept>();
  r.add<tool_index("dialog_dismiss"), &tools::dialog_dismiss>();
  r.add<tool_index("console_install"), &tools::console_install>();
  r.add<tool_index("console_messages"), &tools::console_messages>();
  r.add<tool_index("console_clear"), &tools::console_clear>();
  r.add<tool_index("viewport_set"), &tools::viewport_set>();
  r.add<tool_index("viewport_set_mobile"), &tools::viewport_set_mobile>();
  r.add<tool_index("cookies_set"), &tools::cookies_set>();
  r.add<tool_index("cookies_delete"), &tools::cookies_delete>();
  r.add<tool_index("cookies_get_all"), &tools::cookies_get_all>();
  r.add<tool_index("file_upload"), &tools::file_upload>();
  r.add<tool_index("element_drag_drop"), &tools::element_drag_drop>();
  r.add<tool_index("network_install"), &tools::network_install>();
  r.add<tool_index("network_requests"), &tools::network_requests>();
  r.add<tool_index("network_clear"), &tools::network_clear>();
  r.add<tool_index("accessibility_tree"), &tools::accessibility_tree>();
  r.add<tool_index("accessibility_snapshot"), &tools::accessibility_snapshot>();
  return r;
}

InitializeInfo DaluBrowserServer::initialize_info() const {
  nlohmann::ordered_json capabilities;
  // An empty object under tools, giving {"tools":{}}; no other capability is announced.
  capabilities["tools"] = nlohmann::ordered_json::object();
  return InitializeInfo{std::string(kProtocolVersion), std::move(capabilities), std::string(kInstructions)};
}

// Built anew on each call from the routes, in registration order.
nlohmann::ordered_json DaluBrowserServer::list_tools() const { return tool_router_.list(); }

boost::asio::awaitable<ToolResult> DaluBrowserServer::call_tool(std::string_view name,
                                                                const nlohmann::json* arguments) {
  // Returns the router's coroutine without awaiting it; since that coroutine holds *this by
  // reference, the server must outlive the returned awaitable.
  return tool_router_.call(*this, name, arguments);
}

}  // namespace dalu::mcp
