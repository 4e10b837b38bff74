#pragma once
// A cheap handle on one page (tab). Every page operation is a method of it; the operations are
// implemented by area in page_*.cpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "browser/element_info.hpp"
#include "browser/error.hpp"
#include "browser/task.hpp"

namespace dalu::cdp {
class Page;
}

namespace dalu::browser {

class PageHandle {
 public:
  explicit PageHandle(std::shared_ptr<cdp::Page> page);  // assigns a fresh v4 UUID id

  const std::string& id() const { return id_; }
  cdp::Page& cdp() const { return *page_; }
  const std::shared_ptr<cdp::Page>& cdp_ptr() const { return page_; }

  // Loads `url` and returns once the new document has fired its load event (30 s limit).
  Task<Result<void>> navigate(std::string url) const;

  // The main frame's current URL, as last reported by the browser ("" when none).
  Result<std::string> url() const;

  // History, reading and capture (page_capture.cpp).
  // A history move is started, not awaited: the page may still be loading on return.
  Task<Result<void>> navigate_back() const;
  Task<Result<void>> navigate_forward() const;
  Task<Result<std::string>> title() const;    // "" when empty
  Task<Result<std::string>> content() const;  // doctype + root element's outer HTML
  Task<Result<std::string>> screenshot() const;  // PNG bytes of the viewport
  // The browser's Base64 text, passed through undecoded.
  Task<Result<std::string>> screenshot_base64(bool full_page) const;
  Task<Result<std::string>> pdf_base64() const;

  // Scripts (page_script.cpp). Every failure is Error::JavaScript; a thrown exception's whole
  // detail is in the text.
  // The result as compact JSON text when the browser passes it as plain JSON, else "undefined".
  Task<Result<std::string>> evaluate(std::string expression) const;
  // The result serialised by value; null for undefined. A promise is not awaited.
  Task<Result<nlohmann::json>> execute(std::string expression) const;
  // `code` is the body of an async function, awaited; only a returned value becomes the result.
  Task<Result<nlohmann::json>> evaluate_async(std::string code) const;

  // Keyboard and dialogs (page_input.cpp). Every failure is Error::Page.
  // Presses and releases one key: a named key ("Enter", "Shift", ...) or any one-byte key.
  // A key press that opens a JavaScript dialog succeeds as soon as the dialog opens.
  Task<Result<void>> press_key(std::string key) const;
  // Answers the open dialog; `prompt_text`, when given, is the prompt's answer.
  Task<Result<void>> dialog_accept(std::optional<std::string> prompt_text) const;
  Task<Result<void>> dialog_dismiss() const;

  // Element input and element scripts (page_element.cpp). Look-ups by DOM node id hold the
  // page's DOM lock; page scripts get their texts as JSON literals.
  // Scrolls the element into view when needed and clicks the centre of its first visible quad.
  // A click that opens a JavaScript dialog succeeds as soon as the dialog opens.
  Task<Result<void>> click(std::string selector) const;
  // Types `text` as US keyboard key events into whatever holds the focus, once the selector
  // matches. The answer tells whether that element or the focused one is a password input.
  struct Typed {
    bool password = false;
  };
  Task<Result<Typed>> type_text(std::string selector, std::string text) const;
  // Looks every 100 ms until the selector matches; Error::Timeout once more than `timeout_ms`
  // has passed (0 fails before any look).
  Task<Result<void>> wait_for_selector(std::string selector, std::uint64_t timeout_ms) const;
  // Sets the file list of the element the selector matches to the one path, as given.
  Task<Result<void>> upload_file(std::string selector, std::string file_path) const;
  // The value as compact JSON text; a JSON empty string when nothing matches.
  Task<Result<std::string>> get_value(std::string selector) const;
  Task<Result<void>> set_value(std::string selector, std::string value) const;
  Task<Result<void>> hover(std::string selector) const;
  Task<Result<void>> drag_and_drop(std::string source_selector, std::string target_selector) const;
  Task<Result<ElementInfo>> get_element_info(std::string selector) const;

  // Cookies and viewport (page_cookies.cpp).

  // Console and network capture, network idle (page_capture_scripts.cpp).

  // Accessibility views (page_accessibility.cpp).

 private:
  std::string id_;
  std::shared_ptr<cdp::Page> page_;
};

}  // namespace dalu::browser
