// The element, keyboard, upload and dialog methods: each reads its parameters, looks the page up
// and runs one page operation of the browser core.
#include <string>
#include <utility>

#include "rpc/methods.hpp"
#include "rpc/params.hpp"

namespace dalu::rpc {

using browser::PageHandle;
using browser::Task;
using nlohmann::json;

namespace {

// The lambdas capture the Call by value, but Call only holds references to the app state and the
// params, so both must stay alive until the returned task finishes. The selector is read inside
// the lambda, after run_on_page has read browser_id and page_id and found the page.
Task<Outcome> element_click(Call call) {
  return run_on_page(call, [call](const PageHandle& page) { return page.click(call.text("selector")); });
}

Task<Outcome> element_type(Call call) {
  return run_on_page(call, [call](const PageHandle& page) {
    return page.type_text(call.text("selector"), call.text("text"));
  });
}

Task<Outcome> element_hover(Call call) {
  return run_on_page(call, [call](const PageHandle& page) { return page.hover(call.text("selector")); });
}

// timeout_ms is optional and read here, before the page look-up. When it is absent,
// browser::kDefaultWaitTimeoutMs is used, so leaving it out acts like sending that value. It is
// captured by value because this function returns before the operation runs.
Task<Outcome> element_wait(Call call) {
  const std::uint64_t timeout_ms = u64_param(call.params, "timeout_ms").value_or(browser::kDefaultWaitTimeoutMs);
  return run_on_page(call, [call, timeout_ms](const PageHandle& page) {
    return page.wait_for_selector(call.text("selector"), timeout_ms);
  });
}

// The element's record under its own field names; the result object lists them sorted.
Task<Outcome> element_info(Call call) {
  // The answer turns the ordered record into a plain nlohmann::json, whose objects keep their keys
  // in a std::map; that conversion is what sorts the fields.
  return run_on_page(
      call, [call](const PageHandle& page) { return page.get_element_info(call.text("selector")); },
      [](const browser::ElementInfo& info) { return Outcome::ok(json(info.to_ordered_json())); });
}

// under wraps the read value, so a value v answers {"value": v}.
Task<Outcome> element_get_value(Call call) {
  return run_on_page(call, [call](const PageHandle& page) { return page.get_value(call.text("selector")); },
                     under("value"));
}

Task<Outcome> element_set_value(Call call) {
  return run_on_page(call, [call](const PageHandle& page) {
    return page.set_value(call.text("selector"), call.text("value"));
  });
}

Task<Outcome> element_drag_drop(Call call) {
  return run_on_page(call, [call](const PageHandle& page) {
    return page.drag_and_drop(call.text("source_selector"), call.text("target_selector"));
  });
}

Task<Outcome> key_press(Call call) {
  return run_on_page(call, [call](const PageHandle& page) { return page.press_key(call.text("key")); });
}

Task<Outcome> file_upload(Call call) {
  return run_on_page(call, [call](const PageHandle& page) {
    return page.upload_file(call.text("selector"), call.text("file_path"));
  });
}

// prompt_text is optional, so it is read with text_param rather than call.text, and its result
// goes to dialog_accept as it is.
Task<Outcome> dialog_accept(Call call) {
  return run_on_page(call, [call](const PageHandle& page) {
    return page.dialog_accept(text_param(call.params, "prompt_text"));
  });
}

// Only browser_id and page_id are read; the lambda captures nothing.
Task<Outcome> dialog_dismiss(Call call) {
  return run_on_page(call, [](const PageHandle& page) { return page.dialog_dismiss(); });
}

}  // namespace

// Registers 12 arms, each at the index of its MethodId. Together with the service, page and
// page-state groups, every one of the 49 slots gets exactly one arm.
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
