// Moving a page, reading it, capturing it and running scripts in it.
#include <string>
#include <utility>

#include "blocking/blocking.hpp"
#include "browser/activity.hpp"
#include "browser/screenshot_file.hpp"
#include "events/events.hpp"
#include "jsonread/dump.hpp"
#include "mcp/tools/common.hpp"
#include "mcp/tools/tools.hpp"

namespace dalu::mcp::tools {

using browser::PageHandle;

namespace {

// Prefixes that turn base64 text into data URLs for inline replies.
constexpr std::string_view kPngDataUrl = "data:image/png;base64,";
constexpr std::string_view kPdfDataUrl = "data:application/pdf;base64,";

// The prefix is inserted in front of the moved-in text and the same buffer is handed back, so the
// body is not copied; abc with the PNG prefix becomes data:image/png;base64,abc.
std::string with_prefix(std::string_view prefix, std::string&& text) {
  text.insert(0, prefix);
  return std::move(text);
}

// A script tool: the expression, which may be large, is moved into the page operation.
template <class Run, class Answer>
Task<ToolResult> run_script(const DaluBrowserServer& server, EvaluateRequest& request, Run run, Answer answer) {
  // Not a coroutine: it returns run_on_page's task, whose lambda holds request by reference, so
  // each caller must await it at once while request lives in its frame. run points to a PageHandle
  // member; the expression is moved into it and left empty in request.
  return run_on_page(
      server, request, [&request, run](const PageHandle& page) { return (page.*run)(std::move(request.expression)); },
      std::move(answer));
}

}  // namespace

Task<ToolResult> page_navigate(DaluBrowserServer& server, NavigateRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: page_navigate (url: {})", request.url);
  co_return co_await run_on_page(
      server, request, [&](const PageHandle& page) { return page.navigate(request.url); },
      [&] {
        // The URL goes into the event before the call and into the activity log from the answer.
        server.activity_log().log(request.browser_id, request.page_id, "page_navigate", request.url);
        return "Navigated to: " + request.url;
      });
}

Task<ToolResult> page_navigate_back(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: page_navigate_back");
  // History moves take no argument, so the lambda captures nothing.
  co_return co_await run_on_page(
      server, request, [](const PageHandle& page) { return page.navigate_back(); }, "Navigated back");
}

Task<ToolResult> page_navigate_forward(DaluBrowserServer& server, PageIdRequest request) {
  DALU_EVENT_INFO(kEventTarget, "MCP tool called: page_navigate_forward");
  co_return co_await run_on_page(
      server, request, [](const PageHandle& page) { return page.navigate_forward(); }, "Navigated forward");
}

Task<ToolResult> page_url(DaluBrowserServer& server, PageIdRequest request) {
  // page.url() is answered without awaiting; the coroutine lambda wraps it in a
  // Task<browser::Result<std::string>> so it has the same shape as the other page operations.
  co_return co_await run_on_page(
      server, request,
      [](const PageHandle& page) -> Task<browser::Result<std::string>> { co_return page.url(); }, AsText{});
}

Task<ToolResult> page_title(DaluBrowserServer& server, PageIdRequest request) {
  co_return co_await run_on_page(
      server, request, [](const PageHandle& page) { return page.title(); }, AsText{});
}

Task<ToolResult> page_content(DaluBrowserServer& server, PageIdRequest request) {
  co_return co_await run_on_page(
      server, request, [](const PageHandle& page) { return page.content(); }, AsText{});
}

Task<ToolResult> page_screenshot(DaluBrowserServer& server, ScreenshotRequest request) {
  // A viewport capture unless full_page is true; the same flag picks the log text below.
  const bool full_page = request.full_page.value_or(false);
  co_return co_await run_on_page(
      server, request, [&](const PageHandle& page) { return page.screenshot_base64(full_page); },
      [&](std::string base64) -> Task<ToolResult> {
        server.activity_log().log(request.browser_id, request.page_id, "page_screenshot",
                                  full_page ? "full_page" : "viewport");
        // A large image is written to a file: off the I/O threads.
        auto shot = co_await blocking::run([&] { return browser::keep_or_save_screenshot(std::move(base64)); });
        // keep_or_save_screenshot decides whether the image stays inline: when not saved, text is
        // the base64 and goes back as a PNG data URL; when saved, text is the written file's path.
        if (!shot.saved) co_return ToolResult::text(with_prefix(kPngDataUrl, std::move(shot.text)));
        co_return ToolResult::text("Screenshot saved to " + shot.text + " (base64 exceeded 100KB threshold)");
      });
}

Task<ToolResult> page_screenshot_save(DaluBrowserServer& server, SaveScreenshotRequest request) {
  using Kind = browser::ScreenshotSaveError::Kind;
  // A Decode error reads as a decode failure and every other kind as a write failure, each
  // followed by the error's text.
  auto failure = [](const browser::ScreenshotSaveError& e) {
    return ToolResult::error((e.kind == Kind::Decode ? "Failed to decode screenshot: " : "Failed to write screenshot: ") +
                             e.text);
  };
  co_return co_await run_on_page(
      server, request,
      [&](const PageHandle& page) { return page.screenshot_base64(request.full_page.value_or(false)); },
      [&](std::string base64) -> Task<ToolResult> {
        // The file is written off the I/O threads.
        if (request.path) {
          // With a path given, the image is written there and the reply is that same path.
          auto saved = co_await blocking::run([&] { return browser::save_screenshot_to(base64, *request.path); });
          if (!saved) co_return failure(saved.error());
          co_return ToolResult::text(std::move(*request.path));
        }
        // Without a path the file name comes from the current epoch milliseconds; if they can't be
        // read, the tool answers an error and writes nothing.
        const auto millis = browser::epoch_millis();
        if (!millis) co_return ToolResult::error("second time provided was later than self");
        auto saved = co_await blocking::run([&] { return browser::save_screenshot_new(base64, *millis); });
        if (!saved) co_return failure(saved.error());
        // The reply is the name save_screenshot_new returns.
        co_return ToolResult::text(std::move(*saved));
      });
}

// The PDF comes back as base64 and is returned as a PDF data URL.
Task<ToolResult> page_pdf(DaluBrowserServer& server, PageIdRequest request) {
  co_return co_await run_on_page(
      server, request, [](const PageHandle& page) { return page.pdf_base64(); },
      [](std::string base64) { return with_prefix(kPdfDataUrl, std::move(base64)); });
}

Task<ToolResult> js_execute(DaluBrowserServer& server, EvaluateRequest request) {
  // execute and evaluate_async print their result as pretty JSON, evaluate as plain text.
  co_return co_await run_script(server, request, &PageHandle::execute, AsPrettyJson{});
}

Task<ToolResult> js_evaluate(DaluBrowserServer& server, EvaluateRequest request) {
  co_return co_await run_script(server, request, &PageHandle::evaluate, AsText{});
}

Task<ToolResult> js_evaluate_async(DaluBrowserServer& server, EvaluateRequest request) {
  co_return co_await run_script(server, request, &PageHandle::evaluate_async, AsPrettyJson{});
}

}  // namespace dalu::mcp::tools
