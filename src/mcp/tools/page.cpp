// Moving a page, reading it, capturing it and running scripts in it.
#include <string>
#include <utility>

#include "blocking/blocking.hpp"
#include "browser/activity.hpp"
#include "browser/screenshot_file.hpp"
#include "events/events.hpp"
#include "mcp/tools/common.hpp"
#include "mcp/tools/tools.hpp"

namespace dalu::mcp::tools {

namespace {

constexpr std::string_view kPngDataUrl = "data:image/png;base64,";
constexpr std::string_view kPdfDataUrl = "data:application/pdf;base64,";

// The JSON writer's indented form: two spaces per level, keys ascending.
std::string pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string with_prefix(std::string_view prefix, std::string&& text) {
  text.insert(0, prefix);
  return std::move(text);
}

}  // namespace

Task<ToolResult> page_navigate(DaluBrowserServer& server, NavigateRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: page_navigate (url: {})", request.url);
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  auto navigated = co_await target->page.navigate(request.url);
  if (!navigated) co_return failed(navigated.error());
  server.activity_log().log(request.browser_id, request.page_id, "page_navigate", request.url);
  co_return ToolResult::text("Navigated to: " + request.url);
}

Task<ToolResult> page_navigate_back(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: page_navigate_back");
  co_return co_await run_on_page(
      server, request.browser_id, request.page_id,
      [](const browser::PageHandle& page) { return page.navigate_back(); }, "Navigated back");
}

Task<ToolResult> page_navigate_forward(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: page_navigate_forward");
  co_return co_await run_on_page(
      server, request.browser_id, request.page_id,
      [](const browser::PageHandle& page) { return page.navigate_forward(); }, "Navigated forward");
}

Task<ToolResult> page_url(DaluBrowserServer& server, PageIdRequest request) {
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  auto url = target->page.url();
  if (!url) co_return failed(url.error());
  co_return ToolResult::text(std::move(*url));
}

Task<ToolResult> page_title(DaluBrowserServer& server, PageIdRequest request) {
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  auto title = co_await target->page.title();
  if (!title) co_return failed(title.error());
  co_return ToolResult::text(std::move(*title));
}

Task<ToolResult> page_content(DaluBrowserServer& server, PageIdRequest request) {
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  auto content = co_await target->page.content();
  if (!content) co_return failed(content.error());
  co_return ToolResult::text(std::move(*content));
}

Task<ToolResult> page_screenshot(DaluBrowserServer& server, ScreenshotRequest request) {
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  const bool full_page = request.full_page.value_or(false);
  auto base64 = co_await target->page.screenshot_base64(full_page);
  if (!base64) co_return failed(base64.error());
  server.activity_log().log(request.browser_id, request.page_id, "page_screenshot",
                            full_page ? "full_page" : "viewport");
  auto shot = co_await blocking::run([&] { return browser::keep_or_save_screenshot(std::move(*base64)); });
  if (!shot.saved) co_return ToolResult::text(with_prefix(kPngDataUrl, std::move(shot.text)));
  co_return ToolResult::text("Screenshot saved to " + shot.text + " (base64 exceeded 100KB threshold)");
}

Task<ToolResult> page_screenshot_save(DaluBrowserServer& server, SaveScreenshotRequest request) {
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  auto base64 = co_await target->page.screenshot_base64(request.full_page.value_or(false));
  if (!base64) co_return failed(base64.error());

  using Kind = browser::ScreenshotSaveError::Kind;
  auto failure = [](const browser::ScreenshotSaveError& e) {
    return ToolResult::error((e.kind == Kind::Decode ? "Failed to decode screenshot: " : "Failed to write screenshot: ") +
                             e.text);
  };
  if (request.path) {
    auto saved = co_await blocking::run([&] { return browser::save_screenshot_to(*base64, *request.path); });
    if (!saved) co_return failure(saved.error());
    co_return ToolResult::text(std::move(*request.path));
  }
  const auto millis = browser::epoch_millis();
  if (!millis) co_return ToolResult::error("second time provided was later than self");
  auto saved = co_await blocking::run([&] { return browser::save_screenshot_new(*base64, *millis); });
  if (!saved) co_return failure(saved.error());
  co_return ToolResult::text(std::move(*saved));
}

Task<ToolResult> page_pdf(DaluBrowserServer& server, PageIdRequest request) {
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  auto base64 = co_await target->page.pdf_base64();
  if (!base64) co_return failed(base64.error());
  co_return ToolResult::text(with_prefix(kPdfDataUrl, std::move(*base64)));
}

Task<ToolResult> js_execute(DaluBrowserServer& server, EvaluateRequest request) {
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  auto value = co_await target->page.execute(std::move(request.expression));
  if (!value) co_return failed(value.error());
  co_return ToolResult::text(pretty(*value));
}

Task<ToolResult> js_evaluate(DaluBrowserServer& server, EvaluateRequest request) {
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  auto text = co_await target->page.evaluate(std::move(request.expression));
  if (!text) co_return failed(text.error());
  co_return ToolResult::text(std::move(*text));
}

Task<ToolResult> js_evaluate_async(DaluBrowserServer& server, EvaluateRequest request) {
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  auto value = co_await target->page.evaluate_async(std::move(request.expression));
  if (!value) co_return failed(value.error());
  co_return ToolResult::text(pretty(*value));
}

}  // namespace dalu::mcp::tools
