// The methods that serve the service itself, the browser pool and the activity log.
#include <utility>

#include "browser/activity.hpp"
#include "browser/pool.hpp"
#include "rpc/methods.hpp"
#include "rpc/openrpc.hpp"
#include "rpc/params.hpp"
#include "rpc/sessions.hpp"

namespace dalu::rpc {

using browser::Task;
using nlohmann::json;

namespace {

// Ignores its parameters; the result is front::health_object() as it stands.
Task<Outcome> rpc_health(Call) {
  co_return Outcome::ok(front::health_object());
}

// Builds the whole OpenRPC document afresh on each call.
Task<Outcome> rpc_discover(Call) { co_return Outcome::ok(openrpc_doc()); }

Task<Outcome> browser_create(Call call) {
  browser::BrowserOptions options;
  // Every option is optional: headless defaults to true, the viewport to the browser defaults, and
  // user_agent stays as text_param returns it.
  options.headless = bool_param(call.params, "headless").value_or(true);
  options.viewport_width = u32_param(call.params, "viewport_width").value_or(browser::kDefaultViewportWidth);
  options.viewport_height = u32_param(call.params, "viewport_height").value_or(browser::kDefaultViewportHeight);
  options.user_agent = text_param(call.params, "user_agent");
  // Creation is awaited in the pool. A failure answers with its error text, and a success with the
  // new id under browser_id.
  auto created = co_await call.state.pool->create_browser(std::move(options));
  if (!created) co_return Outcome::fail(created.error().to_string());
  co_return Outcome::ok(json{{"browser_id", std::move(*created)}});
}

Task<Outcome> browser_destroy(Call call) {
  std::string browser_id = call.text("browser_id");
  // The reply does not depend on the awaited result: once destroy_browser completes, the generic
  // success result is given.
  co_await call.state.pool->destroy_browser(std::move(browser_id));
  co_return Outcome::ok();
}

Task<Outcome> browser_list(Call call) {
  std::vector<std::string> ids = call.state.pool->list_browsers();
  // count is taken from ids before ids is moved into browsers; max comes from the pool's
  // configuration.
  json result{{"count", ids.size()}, {"max", call.state.pool->config().max_browsers}};
  result["browsers"] = std::move(ids);
  co_return Outcome::ok(std::move(result));
}

Task<Outcome> browser_list_sessions(Call call) { co_return Outcome::ok(sessions_view(*call.state.pool).to_json()); }

Task<Outcome> browser_get_activity(Call call) {
  co_return Outcome::ok(browser::activity_to_json_value(call.state.activity_log->entries()));
}

// The whole log is read and then narrowed to the entries that entries_for_browser keeps for this
// browser_id.
Task<Outcome> browser_get_session_activity(Call call) {
  std::string browser_id = call.text("browser_id");
  auto entries = browser::entries_for_browser(call.state.activity_log->entries(), browser_id);
  co_return Outcome::ok(browser::activity_to_json_value(entries));
}

// page_create and page_close look the browser up directly rather than through find_page. An
// unknown browser fails with "Browser not found: <id>".
Task<Outcome> page_create(Call call) {
  std::string browser_id = call.text("browser_id");
  std::optional<std::string> url = text_param(call.params, "url");
  auto instance = call.state.pool->get_browser(browser_id);
  if (!instance) co_return Outcome::fail("Browser not found: " + browser_id);
  auto page = co_await instance->new_page(std::move(url));
  if (!page) co_return Outcome::fail(page.error().to_string());
  // The answer echoes the requested browser_id beside the new page's id.
  co_return Outcome::ok(json{{"browser_id", std::move(browser_id)}, {"page_id", page->id()}});
}

Task<Outcome> page_close(Call call) {
  std::string browser_id = call.text("browser_id");
  std::string page_id = call.text("page_id");
  auto instance = call.state.pool->get_browser(browser_id);
  if (!instance) co_return Outcome::fail("Browser not found: " + browser_id);
  // Page-level failures come from close_page's error text; no page_not_found wording is used here.
  auto closed = co_await instance->close_page(std::move(page_id));
  if (!closed) co_return Outcome::fail(closed.error().to_string());
  co_return Outcome::ok();
}

}  // namespace

// Registers 10 arms. With the element, page and page-state groups, each of the 49 slots gets one
// arm.
void add_service_methods(ArmTable& table) {
  set_arm(table, MethodId::rpc_health, rpc_health);
  set_arm(table, MethodId::rpc_discover, rpc_discover);
  set_arm(table, MethodId::browser_create, browser_create);
  set_arm(table, MethodId::browser_destroy, browser_destroy);
  set_arm(table, MethodId::browser_list, browser_list);
  set_arm(table, MethodId::browser_list_sessions, browser_list_sessions);
  set_arm(table, MethodId::browser_get_activity, browser_get_activity);
  set_arm(table, MethodId::browser_get_session_activity, browser_get_session_activity);
  set_arm(table, MethodId::page_create, page_create);
  set_arm(table, MethodId::page_close, page_close);
}

}  // namespace dalu::rpc
