#pragma once
// What the method arms share: the call they are given, the outcome they give back, the page
// look-up and the table that maps each method of the method table to its arm.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "browser/page.hpp"
#include "browser/task.hpp"
#include "rpc/method_table.hpp"
#include "front/app_state.hpp"

namespace dalu::rpc {

// One call as an arm sees it. The dispatcher has already checked that every required parameter
// of the method is present with the kind its reader takes, so `text` of a required name cannot miss.
struct Call {
  const front::AppState& state;
  const std::optional<nlohmann::json>& params;

  // A required text parameter (read with `text_param`).
  std::string text(std::string_view name) const;
};

// What a method produces once its parameters are read: a result value or a failure text, which
// the dispatcher answers with code -32000.
struct Outcome {
  std::optional<nlohmann::json> value;
  std::string failure;

  static Outcome ok(nlohmann::json value);
  static Outcome ok();  // the generic success result {"ok":true}
  static Outcome fail(std::string text);
};

// The page look-up: the browser (which refreshes its idle timer), then the page. The browser
// instance is released before this returns; only the page handle is kept.
std::optional<browser::PageHandle> find_page(const front::AppState& state, std::string_view browser_id,
                                             std::string_view page_id);
// "{wording}{browser_id}/{page_id}", the failure text of an unknown browser or page.
inline constexpr std::string_view kNotFound = "Not found: ";
std::string page_not_found(std::string_view browser_id, std::string_view page_id,
                           std::string_view wording = kNotFound);

// The answer of a page operation that leaves nothing to tell: the generic success result.
struct AnswerOk {
  Outcome operator()() const { return Outcome::ok(); }
};

// The answer of a page operation that gives back a value: {key: value}.
struct AnswerUnder {
  const char* key;
  template <class T>
  Outcome operator()(T&& value) const {
    nlohmann::json result = nlohmann::json::object();
    result[key] = std::forward<T>(value);
    return Outcome::ok(std::move(result));
  }
};
inline AnswerUnder under(const char* key) { return {key}; }

// The body of every page method: looks up the page of the call's `browser_id` and `page_id`,
// runs `operation` (PageHandle -> Task<Result<T>>) on it and answers `answer()` or
// `answer(value)` (an Outcome, or a Task of one when the answer itself waits). An unknown browser or page fails with page_not_found in `wording`, a failed
// operation with its error's text.
template <class Operation, class Answer = AnswerOk>
browser::Task<Outcome> run_on_page(Call call, Operation operation, Answer answer = {},
                                   std::string_view wording = kNotFound) {
  const std::string browser_id = call.text("browser_id");
  const std::string page_id = call.text("page_id");
  auto page = find_page(call.state, browser_id, page_id);
  if (!page) co_return Outcome::fail(page_not_found(browser_id, page_id, wording));
  auto done = co_await operation(*page);
  if (!done) co_return Outcome::fail(done.error().to_string());
  if constexpr (std::is_invocable_v<Answer&>) {
    co_return answer();
  } else if constexpr (browser::IsTask<std::invoke_result_t<Answer&, decltype(std::move(*done))>>::value) {
    co_return co_await answer(std::move(*done));
  } else {
    co_return answer(std::move(*done));
  }
}

using Arm = browser::Task<Outcome> (*)(Call call);
using ArmTable = std::array<Arm, kMethodCount>;

inline void set_arm(ArmTable& table, MethodId id, Arm arm) { table[static_cast<std::size_t>(id)] = arm; }

// Each group of methods puts its arms into the table.
void add_service_methods(ArmTable& table);
void add_page_state_methods(ArmTable& table);  // cookies, viewport, capture, idle, accessibility
void add_page_methods(ArmTable& table);
void add_element_methods(ArmTable& table);  // elements, keyboard, upload, dialogs

}  // namespace dalu::rpc
