// The methods that move a page, read it, capture it and run scripts in it.
#include <string>
#include <utility>

#include "blocking/blocking.hpp"
#include "browser/screenshot_file.hpp"
#include "rpc/methods.hpp"
#include "rpc/params.hpp"

namespace dalu::rpc {

using browser::Task;
using nlohmann::json;

namespace {

std::string data_url(std::string_view prefix, std::string&& base64) {
  base64.insert(0, prefix);
  return std::move(base64);
}

// The page of the call's `browser_id` and `page_id`.
struct Target {
  std::string browser_id, page_id;
  std::optional<browser::PageHandle> page;
};

Target target_of(const Call& call) {
  Target t{call.text("browser_id"), call.text("page_id"), std::nullopt};
  t.page = find_page(call.state, t.browser_id, t.page_id);
  return t;
}

// An operation that answers nothing: the generic success result, or its error's text.
Outcome done(const browser::Result<void>& result) {
  return result ? Outcome::ok() : Outcome::fail(result.error().to_string());
}

template <class T>
Outcome value_under(const char* key, browser::Result<T>&& result) {
  if (!result) return Outcome::fail(result.error().to_string());
  return Outcome::ok(json{{key, std::move(*result)}});
}

Task<Outcome> page_navigate(Call call) {
  Target t = target_of(call);
  std::string url = call.text("url");
  if (!t.page) co_return Outcome::fail("Browser/page not found: " + t.browser_id + "/" + t.page_id);
  co_return done(co_await t.page->navigate(std::move(url)));
}

Task<Outcome> page_navigate_back(Call call) {
  Target t = target_of(call);
  if (!t.page) co_return Outcome::fail(page_not_found(t.browser_id, t.page_id));
  co_return done(co_await t.page->navigate_back());
}

Task<Outcome> page_navigate_forward(Call call) {
  Target t = target_of(call);
  if (!t.page) co_return Outcome::fail(page_not_found(t.browser_id, t.page_id));
  co_return done(co_await t.page->navigate_forward());
}

Task<Outcome> page_content(Call call) {
  Target t = target_of(call);
  if (!t.page) co_return Outcome::fail(page_not_found(t.browser_id, t.page_id));
  co_return value_under("content", co_await t.page->content());
}

Task<Outcome> page_title(Call call) {
  Target t = target_of(call);
  if (!t.page) co_return Outcome::fail(page_not_found(t.browser_id, t.page_id));
  co_return value_under("title", co_await t.page->title());
}

Task<Outcome> page_url(Call call) {
  Target t = target_of(call);
  if (!t.page) co_return Outcome::fail(page_not_found(t.browser_id, t.page_id));
  co_return value_under("url", t.page->url());
}

Task<Outcome> page_screenshot(Call call) {
  Target t = target_of(call);
  const bool full_page = p_bool(call.params, "full_page").value_or(false);
  if (!t.page) co_return Outcome::fail(page_not_found(t.browser_id, t.page_id));
  auto base64 = co_await t.page->screenshot_base64(full_page);
  if (!base64) co_return Outcome::fail(base64.error().to_string());
  auto shot = co_await blocking::run([&] { return browser::keep_or_save_screenshot(std::move(*base64)); });
  if (!shot.saved) co_return Outcome::ok(json{{"data", data_url("data:image/png;base64,", std::move(shot.text))}});
  co_return Outcome::ok(json{{"path", std::move(shot.text)},
                             {"reason", "base64 data exceeded 100KB threshold"},
                             {"saved_to_file", true}});
}

Task<Outcome> page_screenshot_save(Call call) {
  Target t = target_of(call);
  const bool full_page = p_bool(call.params, "full_page").value_or(false);
  std::optional<std::string> path = p(call.params, "path");
  if (!t.page) co_return Outcome::fail(page_not_found(t.browser_id, t.page_id));
  auto base64 = co_await t.page->screenshot_base64(full_page);
  if (!base64) co_return Outcome::fail(base64.error().to_string());
  // Failures of decoding and writing are answered with their own text, without a prefix.
  if (path) {
    auto saved = co_await blocking::run([&] { return browser::save_screenshot_to(*base64, *path); });
    if (!saved) co_return Outcome::fail(std::move(saved).error().text);
    co_return Outcome::ok(json{{"path", std::move(*path)}});
  }
  const auto millis = browser::epoch_millis().value_or(0);
  auto saved = co_await blocking::run([&] { return browser::save_screenshot_new(*base64, millis); });
  if (!saved) co_return Outcome::fail(std::move(saved).error().text);
  co_return Outcome::ok(json{{"path", std::move(*saved)}});
}

Task<Outcome> page_pdf(Call call) {
  Target t = target_of(call);
  if (!t.page) co_return Outcome::fail(page_not_found(t.browser_id, t.page_id));
  auto base64 = co_await t.page->pdf_base64();
  if (!base64) co_return Outcome::fail(base64.error().to_string());
  co_return Outcome::ok(json{{"data", data_url("data:application/pdf;base64,", std::move(*base64))}});
}

Task<Outcome> js_execute(Call call) {
  Target t = target_of(call);
  std::string expression = call.text("expression");
  if (!t.page) co_return Outcome::fail(page_not_found(t.browser_id, t.page_id));
  co_return value_under("result", co_await t.page->execute(std::move(expression)));
}

Task<Outcome> js_evaluate(Call call) {
  Target t = target_of(call);
  std::string expression = call.text("expression");
  if (!t.page) co_return Outcome::fail(page_not_found(t.browser_id, t.page_id));
  co_return value_under("result", co_await t.page->evaluate(std::move(expression)));
}

Task<Outcome> js_evaluate_async(Call call) {
  Target t = target_of(call);
  std::string expression = call.text("expression");
  if (!t.page) co_return Outcome::fail(page_not_found(t.browser_id, t.page_id));
  co_return value_under("result", co_await t.page->evaluate_async(std::move(expression)));
}

}  // namespace

void add_page_methods(ArmTable& table) {
  set_arm(table, MethodId::page_navigate, page_navigate);
  set_arm(table, MethodId::page_navigate_back, page_navigate_back);
  set_arm(table, MethodId::page_navigate_forward, page_navigate_forward);
  set_arm(table, MethodId::page_content, page_content);
  set_arm(table, MethodId::page_title, page_title);
  set_arm(table, MethodId::page_url, page_url);
  set_arm(table, MethodId::page_screenshot, page_screenshot);
  set_arm(table, MethodId::page_screenshot_save, page_screenshot_save);
  set_arm(table, MethodId::page_pdf, page_pdf);
  set_arm(table, MethodId::js_execute, js_execute);
  set_arm(table, MethodId::js_evaluate, js_evaluate);
  set_arm(table, MethodId::js_evaluate_async, js_evaluate_async);
}

}  // namespace dalu::rpc
