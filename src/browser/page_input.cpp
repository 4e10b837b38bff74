// A key press and the answers to a page's JavaScript dialogs.
#include <string>
#include <utility>

#include "browser/input_events.hpp"
#include "browser/keys.hpp"
#include "browser/page.hpp"
#include "cdp/page.hpp"

namespace dalu::browser {

using nlohmann::json;

namespace {

// Builds the parameters of one Input.dispatchKeyEvent from a key definition. The text member goes
// in only when asked for and the definition has text, so key-down carries the character and key-up
// never does.
json key_event(const char* type, const KeyDefinition& key, bool with_text) {
  json event{{"type", type},
             {"key", key.key},
             {"code", key.code},
             {"windowsVirtualKeyCode", key.key_code},
             {"nativeVirtualKeyCode", key.key_code}};
  if (with_text && key.text) event["text"] = *key.text;
  return event;
}

// Answers the open dialog with Page.handleJavaScriptDialog. promptText is sent only when one is
// given, and a failed reply becomes a page error.
Task<Result<void>> handle_dialog(std::shared_ptr<cdp::Page> page, bool accept, std::optional<std::string> prompt_text) {
  json params{{"accept", accept}};
  if (prompt_text) params["promptText"] = std::move(*prompt_text);
  cdp::Reply reply = co_await page->call("Page.handleJavaScriptDialog", std::move(params));
  if (!reply) co_return Error::page(std::move(reply).error().message);
  co_return Result<void>();
}

}  // namespace

Task<Result<void>> PageHandle::press_key(std::string key) const {
  // An unknown name fails here, before any event is sent.
  auto definition = resolve_key_press(key);
  if (!definition) co_return Error::page("Unknown key: " + key);
  InputEvents events(page_);
  auto down = co_await events.send("Input.dispatchKeyEvent", key_event("keyDown", *definition, true));
  // An empty outer answer means a dialog opened, and that does not fail the press. Only a command
  // the browser rejected does.
  if (down && !*down) co_return Error::page(std::move(*down).error().message);
  // After a dialog opened, the key-up still goes out so the key is not left held down.
  auto up = co_await events.send("Input.dispatchKeyEvent", key_event("keyUp", *definition, false));
  if (up && !*up) co_return Error::page(std::move(*up).error().message);
  co_return Result<void>();
}

Task<Result<void>> PageHandle::dialog_accept(std::optional<std::string> prompt_text) const {
  return handle_dialog(page_, true, std::move(prompt_text));
}

// A dismiss never sends prompt text.
Task<Result<void>> PageHandle::dialog_dismiss() const { return handle_dialog(page_, false, std::nullopt); }

}  // namespace dalu::browser
