#pragma once
// What every tool body shares: the browser and page look-ups with their "not found" texts, the
// body of a tool that runs one page operation, the error result of a core failure, and the debug
// form of optional arguments for call events.
//
//   co_return co_await run_on_page(
//       server, request, [](const browser::PageHandle& page) { return page.title(); },
//       AsText{});
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "browser/error.hpp"
#include "browser/instance.hpp"
#include "browser/page.hpp"
#include "jsonread/dump.hpp"
#include "mcp/server.hpp"
#include "mcp/tool_result.hpp"

namespace dalu::mcp::tools {

// Event target of the tool call events.
inline constexpr const char* kEventTarget = "dalu_browser::mcp";

// A looked-up value, or the failure the tool answers with.
template <class T>
class Found {
 public:
  Found(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Found(ToolResult failure) : v_(std::in_place_index<1>, std::move(failure)) {}
  explicit operator bool() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  ToolResult failure() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, ToolResult> v_;
};

struct PageTarget {
  std::shared_ptr<browser::BrowserInstance> browser;
  browser::PageHandle page;
};

// The browser (its idle time refreshed), or "Browser not found: <id>".
Found<std::shared_ptr<browser::BrowserInstance>> look_up_browser(const DaluBrowserServer& server,
                                                                 const std::string& browser_id);
// The browser, then its page, or "Browser not found: <id>" / "Page not found: <id>".
Found<PageTarget> look_up_page(const DaluBrowserServer& server, const std::string& browser_id,
                               const std::string& page_id);

// A failed core operation: -32603 with the error's text.
inline ToolResult failed(const browser::Error& error) { return ToolResult::error(error.to_string()); }

// What a tool answers, given as a text or as a whole result.
inline ToolResult answered(std::string text) { return ToolResult::text(std::move(text)); }
inline ToolResult answered(ToolResult result) { return result; }

// The answer of an operation whose value is the text to answer.
struct AsText {
  std::string operator()(std::string value) const { return value; }
};

// The answer of an operation whose value is JSON (json or ordered_json): the JSON writer's
// indented form, two spaces per level ("[]" for an empty array), bad UTF-8 replaced.
struct AsPrettyJson {
  template <class Json>
  std::string operator()(const Json& value) const {
    return jsonread::dump_lossy(value, 2);
  }
};

// The body of a tool that runs one page operation: looks up the page of the request's
// `browser_id` and `page_id`, runs `operation` (PageHandle -> Task<Result<T>>) on it and answers
// `answer`: a fixed text, or what `answer()` or `answer(value)` gives (a text or a result of its
// own, or a Task of one when the answer itself waits). An unknown browser or page, or a failed operation, is answered with its failure.
template <class Request, class Operation, class Answer>
Task<ToolResult> run_on_page(const DaluBrowserServer& server, const Request& request, Operation operation,
                             Answer answer) {
  auto target = look_up_page(server, request.browser_id, request.page_id);
  if (!target) co_return std::move(target).failure();
  auto done = co_await operation(target->page);
  if (!done) co_return failed(done.error());
  if constexpr (std::is_convertible_v<Answer, std::string>) {
    co_return ToolResult::text(std::string(std::move(answer)));
  } else if constexpr (std::is_invocable_v<Answer&>) {
    co_return answered(answer());
  } else if constexpr (browser::IsTask<std::invoke_result_t<Answer&, decltype(std::move(*done))>>::value) {
    co_return answered(co_await answer(std::move(*done)));
  } else {
    co_return answered(answer(std::move(*done)));
  }
}

// Debug form of an optional argument: None, Some(true), Some("text").
std::string debug_form(const std::optional<bool>& value);
std::string debug_form(const std::optional<std::string>& value);

}  // namespace dalu::mcp::tools
