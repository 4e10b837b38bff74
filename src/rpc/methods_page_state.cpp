// The cookie, viewport, capture, network-idle and accessibility methods: each reads its
// parameters, looks the page up and runs one page operation.
#include <optional>
#include <string>
#include <utility>

#include "rpc/methods.hpp"
#include "rpc/params.hpp"

namespace dalu::rpc {

using browser::PageHandle;
using browser::Task;
using nlohmann::json;

namespace {

// Both waits are optional and fall back to browser::kDefaultNetworkIdleMs and
// browser::kDefaultWaitTimeoutMs. They are read before the page look-up and copied into the
// operation by [=].
Task<Outcome> page_wait_for_network_idle(Call call) {
  const std::uint64_t idle_ms = u64_param(call.params, "idle_ms").value_or(browser::kDefaultNetworkIdleMs);
  const std::uint64_t timeout_ms = u64_param(call.params, "timeout_ms").value_or(browser::kDefaultWaitTimeoutMs);
  return run_on_page(call, [=](const PageHandle& page) { return page.wait_for_network_idle(idle_ms, timeout_ms); });
}

// An absent width or height reaches set_viewport as 0.
Task<Outcome> viewport_set(Call call) {
  const std::uint32_t width = u32_param(call.params, "width").value_or(0);
  const std::uint32_t height = u32_param(call.params, "height").value_or(0);
  return run_on_page(call, [=](const PageHandle& page) { return page.set_viewport(width, height); });
}

Task<Outcome> viewport_set_mobile(Call call) {
  const std::uint32_t width = u32_param(call.params, "width").value_or(0);
  const std::uint32_t height = u32_param(call.params, "height").value_or(0);
  // device_scale_factor defaults to 2.0, so {"width":390,"height":844} reaches set_mobile_viewport
  // as (390, 844, 2.0).
  const double factor = number_param(call.params, "device_scale_factor").value_or(2.0);
  return run_on_page(call, [=](const PageHandle& page) { return page.set_mobile_viewport(width, height, factor); });
}

// cookies_get and cookies_get_all call different page operations but answer the same way, as
// {"cookies": value}.
Task<Outcome> cookies_get(Call call) {
  return run_on_page(call, [](const PageHandle& page) { return page.get_cookies(); }, under("cookies"));
}

Task<Outcome> cookies_get_all(Call call) {
  return run_on_page(call, [](const PageHandle& page) { return page.get_all_cookies(); }, under("cookies"));
}

Task<Outcome> cookies_set(Call call) {
  return run_on_page(call, [call](const PageHandle& page) {
    // name and value are required. domain and path are optional and go to set_cookie as the values
    // text_param returns. All four are read only after the page is found.
    return page.set_cookie(call.text("name"), call.text("value"), text_param(call.params, "domain"),
                           text_param(call.params, "path"));
  });
}

Task<Outcome> cookies_delete(Call call) {
  return run_on_page(call, [call](const PageHandle& page) { return page.delete_cookie(call.text("name")); });
}

// The install and clear operations carry no value, so they answer the generic {"ok":true}.
Task<Outcome> console_install(Call call) {
  return run_on_page(call, [](const PageHandle& page) { return page.install_console_capture(); });
}

Task<Outcome> console_messages(Call call) {
  // Each message's to_json record is converted to a plain json and appended in the order
  // get_console_messages returns them.
  return run_on_page(call, [](const PageHandle& page) { return page.get_console_messages(); },
                     [](const std::vector<browser::ConsoleMessage>& messages) {
                       // Starting from json::array() makes an empty capture answer {"messages":
                       // []} rather than a null list.
                       json list = json::array();
                       for (const auto& message : messages) list.push_back(json(message.to_json()));
                       return Outcome::ok(json{{"messages", std::move(list)}});
                     });
}

Task<Outcome> console_clear(Call call) {
  return run_on_page(call, [](const PageHandle& page) { return page.clear_console_messages(); });
}

Task<Outcome> network_install(Call call) {
  return run_on_page(call, [](const PageHandle& page) { return page.install_network_capture(); });
}

Task<Outcome> network_requests(Call call) {
  // The requests value is answered unchanged under requests.
  return run_on_page(call, [](const PageHandle& page) { return page.get_network_requests(); }, under("requests"));
}

Task<Outcome> network_clear(Call call) {
  return run_on_page(call, [](const PageHandle& page) { return page.clear_network_requests(); });
}

// The snapshot and the tree are two separate page operations, answered under snapshot and tree
// respectively.
Task<Outcome> accessibility_snapshot(Call call) {
  return run_on_page(call, [](const PageHandle& page) { return page.get_accessibility_snapshot(); },
                     under("snapshot"));
}

Task<Outcome> accessibility_tree(Call call) {
  return run_on_page(call, [](const PageHandle& page) { return page.get_accessibility_tree(); }, under("tree"));
}

}  // namespace

// Registers 15 arms, each at the index that set_arm computes from its MethodId.
void add_page_state_methods(ArmTable& table) {
  set_arm(table, MethodId::viewport_set, viewport_set);
  set_arm(table, MethodId::viewport_set_mobile, viewport_set_mobile);
  set_arm(table, MethodId::page_wait_for_network_idle, page_wait_for_network_idle);
  set_arm(table, MethodId::network_install, network_install);
  set_arm(table, MethodId::network_requests, network_requests);
  set_arm(table, MethodId::network_clear, network_clear);
  set_arm(table, MethodId::console_install, console_install);
  set_arm(table, MethodId::console_messages, console_messages);
  set_arm(table, MethodId::console_clear, console_clear);
  set_arm(table, MethodId::cookies_get, cookies_get);
  set_arm(table, MethodId::cookies_get_all, cookies_get_all);
  set_arm(table, MethodId::cookies_set, cookies_set);
  set_arm(table, MethodId::cookies_delete, cookies_delete);
  set_arm(table, MethodId::accessibility_snapshot, accessibility_snapshot);
  set_arm(table, MethodId::accessibility_tree, accessibility_tree);
}

}  // namespace dalu::rpc
