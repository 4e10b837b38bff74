/*
 * Turns one JSON-RPC request into exactly one response. rpc_handler looks the method name up in
 * the method table and takes the arm stored at that method's id in a table built on first use. It
 * then checks that every required parameter is found by its reader, awaits the arm, and maps the
 * Outcome to a result or a -32000 error. The id is moved out first so that each reply, error or
 * not, carries it back.
 */
#include "rpc/dispatcher.hpp"

#include <utility>

#include "browser/pool.hpp"
#include "rpc/methods.hpp"
#include "rpc/params.hpp"

namespace dalu::rpc {

using nlohmann::json;

namespace {

// Built once on first call. `t{}` value-initialises every slot, so a slot that none of the four
// add_* calls fills stays empty and rpc_handler answers that method as not found.
const ArmTable& arms() {
  static const ArmTable table = [] {
    ArmTable t{};
    add_service_methods(t);
    add_page_state_methods(t);
    add_page_methods(t);
    add_element_methods(t);
    return t;
  }();
  return table;
}

// Presence is judged by the same reader the method uses, not by whether the key exists, so a value
// this reader does not accept counts as absent.
bool found_by_reader(const std::optional<json>& params, const ParamSpec& spec) {
  switch (spec.reader) {
    case ParamReader::text: return text_param(params, spec.name).has_value();
    case ParamReader::boolean: return bool_param(params, spec.name).has_value();
    case ParamReader::u32: return u32_param(params, spec.name).has_value();
    case ParamReader::u64: return u64_param(params, spec.name).has_value();
    case ParamReader::f64: return number_param(params, spec.name).has_value();
  }
  // Reached only for a reader value outside the enumerators listed above.
  return false;
}

// The first required parameter its reader does not find. Required parameters stand before
// optional ones in the table, so this is the first missing one in reading order.
const ParamSpec* first_missing(const MethodSpec& method, const std::optional<json>& params) {
  // Stops at the first failure, so a request missing both browser_id and page_id is told only
  // "missing browser_id".
  for (const ParamSpec& spec : method.params) {
    if (spec.required && !found_by_reader(params, spec)) return &spec;
  }
  return nullptr;
}

}  // namespace

// An absent or unreadable text parameter yields an empty string rather than a failure.
std::string Call::text(std::string_view name) const { return text_param(params, name).value_or(std::string()); }

Outcome Outcome::ok(json value) { return Outcome{std::move(value), {}}; }
// The no-argument form answers {"ok":true}.
Outcome Outcome::ok() { return ok(json{{"ok", true}}); }
Outcome Outcome::fail(std::string text) { return Outcome{std::nullopt, std::move(text)}; }

// Gives nullopt when the browser id is unknown; otherwise returns whatever get_page gives for the
// page id.
std::optional<browser::PageHandle> find_page(const front::AppState& state, std::string_view browser_id,
                                             std::string_view page_id) {
  auto instance = state.pool->get_browser(browser_id);
  if (!instance) return std::nullopt;
  return instance->get_page(page_id);
}

// The wording is prefixed verbatim: wording "Page not found: " with ids "b1" and "p2" gives "Page
// not found: b1/p2".
std::string page_not_found(std::string_view browser_id, std::string_view page_id, std::string_view wording) {
  std::string text(wording);
  text.append(browser_id).append("/").append(page_id);
  return text;
}

browser::Task<JsonRpcResponse> rpc_handler(front::AppState state, JsonRpcRequest request) {
  std::optional<std::string> id = std::move(request.id);
  const MethodSpec* method = find_method(request.method);
  // An unknown name gives a null method, and so a null arm, so both cases take the -32601 branch.
  Arm arm = method ? arms()[static_cast<std::size_t>(method->id)] : nullptr;
  if (!arm) co_return JsonRpcResponse::err(std::move(id), kMethodNotFound, "Method not found: " + request.method);
  if (const ParamSpec* missing = first_missing(*method, request.params)) {
    co_return JsonRpcResponse::err(std::move(id), kInvalidParams, "missing " + std::string(missing->name));
  }
  Outcome outcome = co_await arm(Call{state, request.params});
  if (outcome.value) co_return JsonRpcResponse::ok(std::move(id), std::move(*outcome.value));
  // A failed outcome has no value, so its failure text becomes the -32000 message.
  co_return JsonRpcResponse::err(std::move(id), kServerError, std::move(outcome.failure));
}

}  // namespace dalu::rpc
