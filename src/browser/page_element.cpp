// Acting on an element a CSS selector names: click, typing, waiting, file upload (DevTools DOM
// and input commands), and the element scripts (value, hover, drag and drop, description).
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking/blocking.hpp"
#include "browser/file_paths.hpp"
#include "browser/input_events.hpp"
#include "browser/keys.hpp"
#include "browser/page.hpp"
#include "browser/scripts.hpp"
#include "browser/splice.hpp"
#include "cdp/page.hpp"

namespace dalu::browser {

using nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kWaitPause{100};

std::int64_t int_member(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// An element found by selector: its node id (valid until the next document request of the page)
// and its remote object (valid until released or the document goes).
struct FoundElement {
  std::int64_t node_id = 0;
  std::int64_t backend_node_id = 0;
  std::string object_id;
};

// The look-up: the document, the first match under its root, then the node's description and
// its remote object. Holds the page's DOM lock, so no other look-up's document request can
// invalidate the node id in between. The error is the failing step's text.
Task<Expected<FoundElement, std::string>> find_element(cdp::Page& page, const std::string& selector) {
  co_await page.dom_lock().lock();
  cdp::UniqueLockGuard held(page.dom_lock());
  cdp::Reply document = co_await page.call("DOM.getDocument");
  if (!document) co_return unexpected(std::move(document).error().message);
  const std::int64_t root = int_member(document->value("root", json()), "nodeId");

  json query{{"nodeId", root}, {"selector", selector}};
  cdp::Reply matched = co_await page.call("DOM.querySelector", std::move(query));
  if (!matched) co_return unexpected(std::move(matched).error().message);
  FoundElement found;
  found.node_id = int_member(*matched, "nodeId");
  if (found.node_id == 0) co_return unexpected(std::string("no element matches the selector"));

  // Both take the node id; sent together, answered in order.
  json describe{{"nodeId", found.node_id}};
  json resolve{{"nodeId", found.node_id}};
  auto described = page.send("DOM.describeNode", std::move(describe));
  auto resolved = page.send("DOM.resolveNode", std::move(resolve));
  cdp::Reply description = co_await cdp::Connection::wait(described);
  cdp::Reply object = co_await cdp::Connection::wait(resolved);
  if (!description) co_return unexpected(std::move(description).error().message);
  if (!object) co_return unexpected(std::move(object).error().message);
  found.backend_node_id = int_member(description->value("node", json()), "backendNodeId");
  const json remote = object->value("object", json());
  if (remote.is_object() && remote.contains("objectId") && remote["objectId"].is_string()) {
    found.object_id = remote["objectId"].get<std::string>();
  }
  if (found.object_id.empty()) co_return unexpected(std::string("the node has no JavaScript object"));
  co_return found;
}

// Lets the page drop the remote object of a look-up; nobody waits for the answer.
void release(cdp::Page& page, const FoundElement& element) {
  json params{{"objectId", element.object_id}};
  (void)page.send("Runtime.releaseObject", std::move(params));
}

// The text of a failed function call on an element: the thrown value's description, else the
// browser's summary.
std::string exception_text(const json& details) {
  const json exception = details.value("exception", json());
  if (exception.is_object() && exception.contains("description") && exception["description"].is_string()) {
    return exception["description"].get<std::string>();
  }
  return details.value("text", std::string("exception"));
}

// Calls `function` (a page script taking no arguments) with the element as `this`, by value.
Task<Expected<json, std::string>> call_on(cdp::Page& page, const FoundElement& element, std::string_view function,
                                          bool await_promise) {
  json params{{"functionDeclaration", function},
              {"objectId", element.object_id},
              {"returnByValue", true},
              {"awaitPromise", await_promise}};
  cdp::Reply reply = co_await page.call("Runtime.callFunctionOn", std::move(params));
  if (!reply) co_return unexpected(std::move(reply).error().message);
  if (auto it = reply->find("exceptionDetails"); it != reply->end()) co_return unexpected(exception_text(*it));
  co_return reply->value("result", json::object()).value("value", json());
}

// The click point: the centre of the first quad of 8 numbers whose area exceeds 1.
std::optional<std::pair<double, double>> click_point(const json& quads) {
  if (!quads.is_array()) return std::nullopt;
  for (const json& quad : quads) {
    if (!quad.is_array() || quad.size() != 8) continue;
    double x[4], y[4];
    bool numbers = true;
    for (int i = 0; i < 4; ++i) {
      numbers = numbers && quad[2 * i].is_number() && quad[2 * i + 1].is_number();
      if (!numbers) break;
      x[i] = quad[2 * i].get<double>();
      y[i] = quad[2 * i + 1].get<double>();
    }
    if (!numbers) continue;
    double twice_area = 0;
    for (int i = 0; i < 4; ++i) twice_area += x[i] * y[(i + 1) % 4] - x[(i + 1) % 4] * y[i];
    if (std::abs(twice_area) / 2 > 1) return std::pair{(x[0] + x[1] + x[2] + x[3]) / 4, (y[0] + y[1] + y[2] + y[3]) / 4};
  }
  return std::nullopt;
}

// The element click on a found element; the error is the client's text.
Task<Expected<void, std::string>> click_element(const std::shared_ptr<cdp::Page>& page, const FoundElement& element) {
  auto scrolled = co_await call_on(*page, element, scripts::element_scroll_into_view, false);
  if (!scrolled) co_return unexpected(std::move(scrolled).error());
  if (scrolled->is_string()) co_return unexpected(scrolled->get<std::string>());

  json quads_params{{"objectId", element.object_id}};
  cdp::Reply quads = co_await page->call("DOM.getContentQuads", std::move(quads_params));
  if (!quads) co_return unexpected(std::move(quads).error().message);
  auto point = click_point(quads->value("quads", json()));
  if (!point) co_return unexpected(std::string("Node is either not visible or not an HTMLElement"));
  const auto [x, y] = *point;

  InputEvents events(page);
  json moved{{"type", "mouseMoved"}, {"x", x}, {"y", y}};
  json pressed{{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
  json released = pressed;
  released["type"] = "mouseReleased";
  // The move goes out together with the press: a move alone is answered only once the page
  // renders its next frame, which a page that is not the front tab never does; the press that
  // follows it in the page's queue delivers both at once.
  auto move = events.start("Input.dispatchMouseEvent", std::move(moved));
  auto press = events.start("Input.dispatchMouseEvent", std::move(pressed));
  // After a dialog opened, the rest still goes out so the button is not left pressed.
  std::vector<std::shared_ptr<cdp::Connection::Ticket>> sent{std::move(move), std::move(press)};
  for (auto& ticket : sent) {
    auto answered = co_await events.answer(std::move(ticket));
    if (answered && !*answered) co_return unexpected(std::move(*answered).error().message);
  }
  auto release_answer = co_await events.send("Input.dispatchMouseEvent", std::move(released));
  if (release_answer && !*release_answer) co_return unexpected(std::move(*release_answer).error().message);
  co_return Expected<void, std::string>();
}

Error not_found(const std::string& selector, const std::string& error) {
  return Error::element_not_found(selector + ": " + error);
}

}  // namespace

Task<Result<void>> PageHandle::click(std::string selector) const {
  auto page = page_;
  auto element = co_await find_element(*page, selector);
  if (!element) co_return not_found(selector, element.error());
  auto clicked = co_await click_element(page, *element);
  release(*page, *element);
  if (!clicked) co_return Error::page(std::move(clicked).error());
  co_return Result<void>();
}

Task<Result<PageHandle::Typed>> PageHandle::type_text(std::string selector, std::string text) const {
  auto page = page_;
  auto element = co_await find_element(*page, selector);
  if (!element) co_return not_found(selector, element.error());
  Typed typed;
  if (text.empty()) {
    release(*page, *element);
    co_return typed;
  }
  // Key events go to whatever holds the focus: the named element takes it first, so the text
  // lands there and nowhere else. A focus listener may open a dialog; then nothing is typed.
  InputEvents events(page);
  json focus{{"objectId", element->object_id}};
  auto focused = co_await events.send("DOM.focus", std::move(focus));
  if (!focused || !*focused) {
    release(*page, *element);
    if (!focused) {
      co_return Error::page("a JavaScript dialog opened when " + selector + " took the focus; nothing was typed");
    }
    co_return Error::page(selector + " cannot take the keyboard focus: " + std::move(*focused).error().message);
  }
  // Asked before the first key goes out, so it sees the focus the keys will go to.
  json check{{"functionDeclaration", scripts::element_typing_into_password},
             {"objectId", element->object_id},
             {"returnByValue", true}};
  auto password_check = page->send("Runtime.callFunctionOn", std::move(check));

  const std::u32string characters = utf8_scalars(text);
  std::optional<Error> failure;
  for (std::size_t i = 0; i < characters.size() && !failure; ++i) {
    auto key = us_keyboard_key(characters[i]);
    if (!key) {
      failure = Error::page("Key not found: " + utf8_encode(characters[i]));
      break;
    }
    json down{{"type", "keyDown"},
              {"key", key->key},
              {"code", key->code},
              {"windowsVirtualKeyCode", key->key_code},
              {"nativeVirtualKeyCode", key->key_code},
              {"text", *key->text}};
    json up = down;
    up["type"] = "keyUp";
    // A character's two events travel together and are answered in order.
    std::vector<std::shared_ptr<cdp::Connection::Ticket>> pair{events.start("Input.dispatchKeyEvent", std::move(down)),
                                                               events.start("Input.dispatchKeyEvent", std::move(up))};
    for (auto& ticket : pair) {
      auto answered = co_await events.answer(std::move(ticket));
      if (answered && !*answered && !failure) failure = Error::page(std::move(*answered).error().message);
    }
    if (!failure && events.dialog_opened() && i + 1 < characters.size()) {
      failure = Error::page("a JavaScript dialog opened after " + std::to_string(i + 1) + " of " +
                            std::to_string(characters.size()) + " characters; the rest was not typed");
    }
  }

  // Unsure means masked. After a dialog the check is not awaited: the page answers nothing then.
  typed.password = true;
  if (!events.dialog_opened()) {
    cdp::Reply checked = co_await cdp::Connection::wait(password_check);
    if (checked && !checked->contains("exceptionDetails")) {
      const json value = checked->value("result", json::object()).value("value", json());
      typed.password = !(value.is_boolean() && !value.get<bool>());
    }
  }
  release(*page, *element);
  if (failure) co_return std::move(*failure);
  co_return typed;
}

Task<Result<void>> PageHandle::wait_for_selector(std::string selector, std::uint64_t timeout_ms) const {
  auto page = page_;
  auto timed_out = [&] { return Error::timeout("Timeout waiting for selector: " + selector); };
  if (timeout_ms == 0) co_return timed_out();
  // Limits beyond what the clock can count never pass.
  using std::chrono::nanoseconds;
  const auto most = static_cast<std::uint64_t>(nanoseconds::max().count() / 1'000'000);
  const nanoseconds limit = timeout_ms >= most ? nanoseconds::max() : nanoseconds(timeout_ms * 1'000'000);
  const auto start = std::chrono::steady_clock::now();
  boost::asio::steady_timer pause(page->executor());
  for (;;) {
    if (std::chrono::steady_clock::now() - start > limit) co_return timed_out();
    auto element = co_await find_element(*page, selector);
    if (element) {
      release(*page, *element);
      co_return Result<void>();
    }
    // A page that is gone or crashed shows no element again: the look-up's failure is the answer.
    if (!page->attached()) co_return not_found(selector, std::string(cdp::kReceiverGone));
    if (page->crashed()) co_return not_found(selector, element.error());
    if (co_await caller_gone()) co_return Error::page(std::string(kCallerGone));
    // No lock is held across the pause.
    pause.expires_after(kWaitPause);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

Task<Result<void>> PageHandle::upload_file(std::string selector, std::string file_path) const {
  // The browser takes any path and hands the page an empty file for one it cannot read. The
  // check opens the file: on the blocking pool, as every file-system call is.
  auto check = [&file_path] { return unreadable_file(file_path); };
  if (auto refusal = co_await blocking::run(std::move(check))) {
    co_return Error::page("cannot upload '" + file_path + "': " + *refusal);
  }
  auto page = page_;
  // The node id goes from the query to the file command: no other document request between.
  co_await page->dom_lock().lock();
  cdp::UniqueLockGuard held(page->dom_lock());
  cdp::Reply document = co_await page->call("DOM.getDocument");
  if (!document) co_return Error::page(std::move(document).error().message);
  json query{{"nodeId", int_member(document->value("root", json()), "nodeId")}, {"selector", selector}};
  cdp::Reply matched = co_await page->call("DOM.querySelector", std::move(query));
  if (!matched) co_return not_found(selector, matched.error().message);
  json files{{"files", json::array({std::move(file_path)})}, {"nodeId", int_member(*matched, "nodeId")}};
  cdp::Reply set = co_await page->call("DOM.setFileInputFiles", std::move(files));
  if (!set) co_return Error::page(std::move(set).error().message);
  co_return Result<void>();
}

Task<Result<std::string>> PageHandle::get_value(std::string selector) const {
  return evaluate(script_call(scripts::element_get_value, {std::move(selector)}));
}

Task<Result<void>> PageHandle::set_value(std::string selector, std::string value) const {
  std::string script = script_call(scripts::element_set_value, {std::move(selector), std::move(value)});
  auto done = co_await execute(std::move(script));
  if (!done) co_return std::move(done).error();
  co_return Result<void>();
}

Task<Result<void>> PageHandle::hover(std::string selector) const {
  std::string script = script_call(scripts::element_hover, {std::move(selector)});
  auto done = co_await execute(std::move(script));
  if (!done) co_return std::move(done).error();
  co_return Result<void>();
}

Task<Result<void>> PageHandle::drag_and_drop(std::string source_selector, std::string target_selector) const {
  std::string script =
      script_call(scripts::element_drag_drop, {std::move(source_selector), std::move(target_selector)});
  auto done = co_await execute(std::move(script));
  if (!done) co_return std::move(done).error();
  co_return Result<void>();
}

Task<Result<ElementInfo>> PageHandle::get_element_info(std::string selector) const {
  std::string script = script_call(scripts::element_info, {selector});
  auto value = co_await execute(std::move(script));
  if (!value) co_return std::move(value).error();
  if (value->is_null()) co_return Error::element_not_found(selector);
  auto info = ElementInfo::from_json(*value);
  if (!info) co_return Error::page(std::move(info).error());
  co_return std::move(*info);
}

}  // namespace dalu::browser
