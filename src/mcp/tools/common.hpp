#pragma once
// What every tool body shares: the browser and page look-ups with their "not found" texts, the
// error result of a core failure, and the debug form of optional arguments for call events.
//
//   auto target = look_up_page(server, request.browser_id, request.page_id);
//   if (!target) co_return std::move(target).failure();
//   auto title = co_await target->page.title();
//   if (!title) co_return failed(title.error());
//   co_return ToolResult::text(*title);
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "browser/error.hpp"
#include "browser/instance.hpp"
#include "browser/page.hpp"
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

// The common body of a tool whose operation answers nothing: looks the page up, runs
// `operation` (PageHandle -> Task<Result<T>>) on it and answers `answer`, or the failure.
template <class Operation>
Task<ToolResult> run_on_page(const DaluBrowserServer& server, const std::string& browser_id,
                             const std::string& page_id, Operation operation, std::string answer) {
  auto target = look_up_page(server, browser_id, page_id);
  if (!target) co_return std::move(target).failure();
  auto done = co_await operation(target->page);
  if (!done) co_return failed(done.error());
  co_return ToolResult::text(std::move(answer));
}

// Debug form of an optional argument: None, Some(true), Some("text").
std::string debug_form(const std::optional<bool>& value);
std::string debug_form(const std::optional<std::string>& value);

}  // namespace dalu::mcp::tools
