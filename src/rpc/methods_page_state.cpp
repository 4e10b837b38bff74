// The cookie, viewport, capture, network-idle and accessibility methods: each reads its
// parameters, looks the page up and runs one page operation.
#include <optional>
#include <string>
#include <utility>

#include "rpc/methods.hpp"
#include "rpc/params.hpp"

namespace dalu::rpc {

using browser::Task;
using nlohmann::json;

namespace {

// The page named by `browser_id` and `page_id`, or nothing (answer page_not_found).
std::optional<browser::PageHandle> page_of(const Call& call) {
  return find_page(call.state, call.text("browser_id"), call.text("page_id"));
}

Outcome not_found(const Call& call) { return Outcome::fail(page_not_found(call.text("browser_id"), call.text("page_id"))); }

// An operation that answers nothing: {"ok":true}.
template <class Operation>
Task<Outcome> on_page(Call call, Operation operation) {
  auto page = page_of(call);
  if (!page) co_return not_found(call);
  auto done = co_await operation(*page);
  if (!done) co_return Outcome::fail(done.error().to_string());
  co_return Outcome::ok();
}

// An operation that answers a JSON value: {key: value}.
template <class Operation>
Task<Outcome> value_of_page(Call call, const char* key, Operation operation) {
  auto page = page_of(call);
  if (!page) co_return not_found(call);
  auto value = co_await operation(*page);
  if (!value) co_return Outcome::fail(value.error().to_string());
  json result = json::object();
  result[key] = std::move(*value);
  co_return Outcome::ok(std::move(result));
}

Task<Outcome> page_wait_for_network_idle(Call call) {
  const std::uint64_t idle_ms = u64_param(call.params, "idle_ms").value_or(500);
  const std::uint64_t timeout_ms = u64_param(call.params, "timeout_ms").value_or(30000);
  co_return co_await on_page(call, [=](const browser::PageHandle& page) {
    return page.wait_for_network_idle(idle_ms, timeout_ms);
  });
}

Task<Outcome> viewport_set(Call call) {
  const std::uint32_t width = u32_param(call.params, "width").value_or(0);
  const std::uint32_t height = u32_param(call.params, "height").value_or(0);
  co_return co_await on_page(call, [=](const browser::PageHandle& page) { return page.set_viewport(width, height); });
}

Task<Outcome> viewport_set_mobile(Call call) {
  const std::uint32_t width = u32_param(call.params, "width").value_or(0);
  const std::uint32_t height = u32_param(call.params, "height").value_or(0);
  const double factor = number_param(call.params, "device_scale_factor").value_or(2.0);
  co_return co_await on_page(call, [=](const browser::PageHandle& page) {
    return page.set_mobile_viewport(width, height, factor);
  });
}

Task<Outcome> cookies_get(Call call) {
  co_return co_await value_of_page(call, "cookies", [](const browser::PageHandle& page) -> Task<browser::Result<json>> {
    auto text = co_await page.get_cookies();
    if (!text) co_return std::move(text).error();
    co_return json(std::move(*text));
  });
}

Task<Outcome> cookies_get_all(Call call) {
  co_return co_await value_of_page(call, "cookies",
                                   [](const browser::PageHandle& page) { return page.get_all_cookies(); });
}

Task<Outcome> cookies_set(Call call) {
  std::string name = call.text("name");
  std::string value = call.text("value");
  std::optional<std::string> domain = text_param(call.params, "domain");
  std::optional<std::string> path = text_param(call.params, "path");
  co_return co_await on_page(call, [&](const browser::PageHandle& page) {
    return page.set_cookie(std::move(name), std::move(value), std::move(domain), std::move(path));
  });
}

Task<Outcome> cookies_delete(Call call) {
  std::string name = call.text("name");
  co_return co_await on_page(call, [&](const browser::PageHandle& page) { return page.delete_cookie(std::move(name)); });
}

Task<Outcome> console_install(Call call) {
  co_return co_await on_page(call, [](const browser::PageHandle& page) { return page.install_console_capture(); });
}

Task<Outcome> console_messages(Call call) {
  co_return co_await value_of_page(call, "messages", [](const browser::PageHandle& page) -> Task<browser::Result<json>> {
    auto messages = co_await page.get_console_messages();
    if (!messages) co_return std::move(messages).error();
    json list = json::array();
    for (const auto& message : *messages) {
      list.push_back(json{{"level", message.level}, {"text", message.text}, {"timestamp", message.timestamp}});
    }
    co_return list;
  });
}

Task<Outcome> console_clear(Call call) {
  co_return co_await on_page(call, [](const browser::PageHandle& page) { return page.clear_console_messages(); });
}

Task<Outcome> network_install(Call call) {
  co_return co_await on_page(call, [](const browser::PageHandle& page) { return page.install_network_capture(); });
}

Task<Outcome> network_requests(Call call) {
  co_return co_await value_of_page(call, "requests",
                                   [](const browser::PageHandle& page) { return page.get_network_requests(); });
}

Task<Outcome> network_clear(Call call) {
  co_return co_await on_page(call, [](const browser::PageHandle& page) { return page.clear_network_requests(); });
}

Task<Outcome> accessibility_snapshot(Call call) {
  co_return co_await value_of_page(call, "snapshot",
                                   [](const browser::PageHandle& page) { return page.get_accessibility_snapshot(); });
}

Task<Outcome> accessibility_tree(Call call) {
  co_return co_await value_of_page(call, "tree",
                                   [](const browser::PageHandle& page) { return page.get_accessibility_tree(); });
}

}  // namespace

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
