// The element, keyboard, upload and dialog methods: each reads its parameters, looks the page up
// and runs one page operation of the browser core.
#include <string>
#include <utility>

#include "rpc/methods.hpp"
#include "rpc/params.hpp"

namespace dalu::rpc {

using browser::Task;
using nlohmann::json;

namespace {

constexpr std::uint64_t kDefaultWaitMs = 30000;

// The page the call names, or the failure text "Not found: {browser_id}/{page_id}".
struct Target {
  std::optional<browser::PageHandle> page;
  std::string failure;
};

Target target_of(const Call& call) {
  const std::string browser_id = call.text("browser_id");
  const std::string page_id = call.text("page_id");
  auto page = find_page(call.state, browser_id, page_id);
  if (!page) return {std::nullopt, page_not_found(browser_id, page_id)};
  return {std::move(page), {}};
}

// Runs `operation` (PageHandle -> Task<Result<T>>) on the page the call names and answers the
// generic success result, or the failure text.
template <class Operation>
Task<Outcome> on_page(Call call, Operation operation) {
  auto target = target_of(call);
  if (!target.page) co_return Outcome::fail(std::move(target.failure));
  auto result = co_await operation(*target.page);
  if (!result) co_return Outcome::fail(result.error().to_string());
  co_return Outcome::ok();
}

Task<Outcome> element_click(Call call) {
  return on_page(call, [call](const browser::PageHandle& page) { return page.click(call.text("selector")); });
}

Task<Outcome> element_type(Call call) {
  return on_page(call, [call](const browser::PageHandle& page) {
    return page.type_text(call.text("selector"), call.text("text"));
  });
}

Task<Outcome> element_hover(Call call) {
  return on_page(call, [call](const browser::PageHandle& page) { return page.hover(call.text("selector")); });
}

Task<Outcome> element_wait(Call call) {
  const std::uint64_t timeout_ms = u64_param(call.params, "timeout_ms").value_or(kDefaultWaitMs);
  return on_page(call, [call, timeout_ms](const browser::PageHandle& page) {
    return page.wait_for_selector(call.text("selector"), timeout_ms);
  });
}

Task<Outcome> element_info(Call call) {
  auto target = target_of(call);
  if (!target.page) co_return Outcome::fail(std::move(target.failure));
  auto info = co_await target.page->get_element_info(call.text("selector"));
  if (!info) co_return Outcome::fail(info.error().to_string());
  json attributes = json::array();
  for (const auto& [name, value] : info->attributes) attributes.push_back(json::array({name, value}));
  json result = json::object();
  result["attributes"] = std::move(attributes);
  result["inner_html"] = info->inner_html ? json(*info->inner_html) : json(nullptr);
  result["tag_name"] = info->tag_name;
  result["text_content"] = info->text_content ? json(*info->text_content) : json(nullptr);
  co_return Outcome::ok(std::move(result));
}

Task<Outcome> element_get_value(Call call) {
  auto target = target_of(call);
  if (!target.page) co_return Outcome::fail(std::move(target.failure));
  auto value = co_await target.page->get_value(call.text("selector"));
  if (!value) co_return Outcome::fail(value.error().to_string());
  co_return Outcome::ok(json{{"value", std::move(*value)}});
}

Task<Outcome> element_set_value(Call call) {
  return on_page(call, [call](const browser::PageHandle& page) {
    return page.set_value(call.text("selector"), call.text("value"));
  });
}

Task<Outcome> element_drag_drop(Call call) {
  return on_page(call, [call](const browser::PageHandle& page) {
    return page.drag_and_drop(call.text("source_selector"), call.text("target_selector"));
  });
}

Task<Outcome> key_press(Call call) {
  return on_page(call, [call](const browser::PageHandle& page) { return page.press_key(call.text("key")); });
}

Task<Outcome> file_upload(Call call) {
  return on_page(call, [call](const browser::PageHandle& page) {
    return page.upload_file(call.text("selector"), call.text("file_path"));
  });
}

Task<Outcome> dialog_accept(Call call) {
  return on_page(call, [call](const browser::PageHandle& page) {
    return page.dialog_accept(text_param(call.params, "prompt_text"));
  });
}

Task<Outcome> dialog_dismiss(Call call) {
  return on_page(call, [](const browser::PageHandle& page) { return page.dialog_dismiss(); });
}

}  // namespace

void add_element_methods(ArmTable& table) {
  set_arm(table, MethodId::element_click, element_click);
  set_arm(table, MethodId::element_type, element_type);
  set_arm(table, MethodId::element_hover, element_hover);
  set_arm(table, MethodId::element_wait, element_wait);
  set_arm(table, MethodId::element_info, element_info);
  set_arm(table, MethodId::element_get_value, element_get_value);
  set_arm(table, MethodId::element_set_value, element_set_value);
  set_arm(table, MethodId::element_drag_drop, element_drag_drop);
  set_arm(table, MethodId::key_press, key_press);
  set_arm(table, MethodId::file_upload, file_upload);
  set_arm(table, MethodId::dialog_accept, dialog_accept);
  set_arm(table, MethodId::dialog_dismiss, dialog_dismiss);
}

}  // namespace dalu::rpc
