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

namespace {

// The JSON writer's indented form: two spaces per level, "[]" for an empty array.
template <class Json>
std::string pretty(const Json& value) {
  return jsonread::dump_lossy(value, 2);
}

// A page operation that answers a JSON value: the value written pretty.
template <class Operation>
Task<ToolResult> json_of_page(DaluBrowserServer& server, const PageIdRequest& request, Operation operation) {
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  auto value = co_await operation(target->page);
  if (!value) co_return failed(value.error());
  co_return ToolResult::text(pretty(*value));
}

}  // namespace

std::string scale_factor_text(double factor) {
  std::string text = format_float(factor);
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

Task<ToolResult> cookies_get(DaluBrowserServer& server, PageIdRequest request) {
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  auto cookies = co_await target->page.get_cookies();
  if (!cookies) co_return failed(cookies.error());
  co_return ToolResult::text(std::move(*cookies));
}

Task<ToolResult> cookies_get_all(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: cookies_get_all");
  co_return co_await json_of_page(server, request, [](const browser::PageHandle& page) {
    return page.get_all_cookies();
  });
}

Task<ToolResult> cookies_set(DaluBrowserServer& server, SetCookieRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: cookies_set (name: {})", request.name);
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  auto set = co_await target->page.set_cookie(request.name, std::move(request.value), std::move(request.domain),
                                               std::move(request.path));
  if (!set) co_return failed(set.error());
  co_return ToolResult::text("Cookie '" + request.name + "' set");
}

Task<ToolResult> cookies_delete(DaluBrowserServer& server, DeleteCookieRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: cookies_delete (name: {})", request.name);
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  auto deleted = co_await target->page.delete_cookie(request.name);
  if (!deleted) co_return failed(deleted.error());
  co_return ToolResult::text("Cookie '" + request.name + "' deleted");
}

Task<ToolResult> viewport_set(DaluBrowserServer& server, SetViewportRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: viewport_set ({}x{})", request.width, request.height);
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  auto set = co_await target->page.set_viewport(request.width, request.height);
  if (!set) co_return failed(set.error());
  co_return ToolResult::text("Viewport set to " + std::to_string(request.width) + "x" +
                             std::to_string(request.height));
}

Task<ToolResult> viewport_set_mobile(DaluBrowserServer& server, SetViewportMobileRequest request) {
  const std::string factor = scale_factor_text(request.device_scale_factor);
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: viewport_set_mobile ({}x{} @{}x)", request.width, request.height,
                  factor);
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  auto set = co_await target->page.set_mobile_viewport(request.width, request.height, request.device_scale_factor);
  if (!set) co_return failed(set.error());
  co_return ToolResult::text("Mobile viewport set to " + std::to_string(request.width) + "x" +
                             std::to_string(request.height) + " @" + factor + "x");
}

Task<ToolResult> console_install(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: console_install");
  co_return co_await run_on_page(
      server, request.browser_id, request.page_id, [](const browser::PageHandle& page) { return page.install_console_capture(); },
      "Console interceptor installed");
}

Task<ToolResult> console_messages(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: console_messages");
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  auto messages = co_await target->page.get_console_messages();
  if (!messages) co_return failed(messages.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& message : *messages) list.push_back(message.to_json());
  co_return ToolResult::text(pretty(list));
}

Task<ToolResult> console_clear(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: console_clear");
  co_return co_await run_on_page(
      server, request.browser_id, request.page_id, [](const browser::PageHandle& page) { return page.clear_console_messages(); },
      "Console messages cleared");
}

Task<ToolResult> network_install(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: network_install");
  co_return co_await run_on_page(
      server, request.browser_id, request.page_id, [](const browser::PageHandle& page) { return page.install_network_capture(); },
      "Network interceptor installed");
}

Task<ToolResult> network_requests(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: network_requests");
  co_return co_await json_of_page(server, request, [](const browser::PageHandle& page) {
    return page.get_network_requests();
  });
}

Task<ToolResult> network_clear(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: network_clear");
  co_return co_await run_on_page(
      server, request.browser_id, request.page_id, [](const browser::PageHandle& page) { return page.clear_network_requests(); },
      "Network requests cleared");
}

Task<ToolResult> page_wait_for_network_idle(DaluBrowserServer& server, WaitForNetworkIdleRequest request) {
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  auto idle = co_await target->page.wait_for_network_idle(request.idle_ms.value_or(500),
                                                          request.timeout_ms.value_or(30000));
  if (!idle) co_return failed(idle.error());
  co_return ToolResult::text("Network is idle");
}

Task<ToolResult> accessibility_tree(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: accessibility_tree");
  co_return co_await json_of_page(server, request, [](const browser::PageHandle& page) {
    return page.get_accessibility_tree();
  });
}

Task<ToolResult> accessibility_snapshot(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: accessibility_snapshot");
  co_return co_await json_of_page(server, request, [](const browser::PageHandle& page) {
    return page.get_accessibility_snapshot();
  });
}

}  // namespace dalu::mcp::tools
