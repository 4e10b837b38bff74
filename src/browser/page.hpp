#pragma once
// A cheap handle on one page (tab). Every page operation is a method of it; the operations are
// implemented by area in page_*.cpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/console_message.hpp"
#include "browser/element_info.hpp"
#include "browser/error.hpp"
#include "browser/task.hpp"

namespace dalu::cdp {
class Page;
}

namespace dalu::browser {

// The limits of the waits when the caller names none: how long an element wait or a network-idle
// wait may take, and how long the network must be quiet to count as idle.
inline constexpr std::uint64_t kDefaultWaitTimeoutMs = 30000;
inline constexpr std::uint64_t kDefaultNetworkIdleMs = 500;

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
  // Focuses the element the selector matches and types `text` into it as US keyboard key events
  // (an empty text: nothing is focused or typed). An element that cannot take the focus is an
  // Error::Page. The answer tells whether the text went into a password input.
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

  // Cookies and viewport (page_cookies.cpp). The cookie domain defaults to the host of the
  // page's current URL, "localhost" when it has none; failures of the commands are Error::Page.
  // The page's document.cookie as JSON text (HttpOnly cookies are not in it).
  Task<Result<std::string>> get_cookies() const;
  // The cookies the browser sends to the page's URLs, each as cookie_to_json makes it.
  Task<Result<nlohmann::json>> get_all_cookies() const;
  // Path "/" unless given. An answer that says the cookie was not stored is an Error::Page.
  Task<Result<void>> set_cookie(std::string name, std::string value, std::optional<std::string> domain,
                                std::optional<std::string> path) const;
  // Deletes the cookies of that name for the page's host, then any other cookie of that name the
  // page still sees (one of a parent domain).
  Task<Result<void>> delete_cookie(std::string name) const;
  // Emulation.setDeviceMetricsOverride with scale factor 1, not mobile.
  Task<Result<void>> set_viewport(std::uint32_t width, std::uint32_t height) const;
  Task<Result<void>> set_mobile_viewport(std::uint32_t width, std::uint32_t height, double device_scale_factor) const;

  // Console and network capture, network idle (page_capture_scripts.cpp). The capture lives in
  // the page's current document: a navigation ends it. Failures are Error::JavaScript.
  Task<Result<void>> install_console_capture() const;
  // Oldest first; empty when never installed or when the page's list does not read.
  Task<Result<std::vector<ConsoleMessage>>> get_console_messages() const;
  Task<Result<void>> clear_console_messages() const;
  Task<Result<void>> install_network_capture() const;
  // The page's array of request records as it comes back.
  Task<Result<nlohmann::json>> get_network_requests() const;
  Task<Result<void>> clear_network_requests() const;
  // Returns once no fetch or XMLHttpRequest has been in flight for `idle_ms`; checks every 100 ms
  // and fails with Error::Timeout after `timeout_ms`.
  Task<Result<void>> wait_for_network_idle(std::uint64_t idle_ms, std::uint64_t timeout_ms) const;

  // Accessibility views (page_accessibility.cpp), read from the DOM's tags and attributes.
  // Every element from the body down with a role: [{ignored, name, nodeId, role, tag}].
  Task<Result<nlohmann::json>> get_accessibility_tree() const;
  // The interactive elements: [{name, role, selector, tag}].
  Task<Result<nlohmann::json>> get_accessibility_snapshot() const;

 private:
  std::string id_;
  std::shared_ptr<cdp::Page> page_;
};

// One cookie of a Network.getCookies answer as {domain, expires, httpOnly, name, path, secure,
// value}; `expires` a floating-point number, null when not finite.
nlohmann::json cookie_to_json(const nlohmann::json& cookie);

// The default cookie domain of a page at `url`: its host (without port or user information,
// IPv6 in brackets), or "localhost" when the URL has none (about:blank, data:, "").
std::string cookie_domain_of(std::string_view url);

}  // namespace dalu::browser
