/*
 * Error pairs a Kind with a detail string, and each static factory builds one kind. to_string
 * joins the kind's fixed prefix to the detail, so Error::timeout("5s") reads "Timeout: 5s".
 * Callers tell kinds apart through kind(), not by parsing the text. Result<T> is the Expected
 * alias that carries either a value or such an Error.
 */
#pragma once
// The browser core's one error type and the result type of every fallible core operation.
#include <string>
#include <system_error>
#include <utility>

#include "cdp/expected.hpp"

namespace dalu::browser {

class Error {
 public:
  enum class Kind {
    Browser,
    Page,
    Navigation,
    ElementNotFound,
    JavaScript,
    Screenshot,
    Pool,
    Timeout,
    Credential,
    Chrome,
    Io,
    Json,
  };

  // Accepts any kind with any detail; the named factories below are shorthand for it.
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static Error browser(std::string d) { return {Kind::Browser, std::move(d)}; }
  static Error page(std::string d) { return {Kind::Page, std::move(d)}; }
  static Error navigation(std::string d) { return {Kind::Navigation, std::move(d)}; }
  static Error element_not_found(std::string d) { return {Kind::ElementNotFound, std::move(d)}; }
  static Error javascript(std::string d) { return {Kind::JavaScript, std::move(d)}; }
  static Error screenshot(std::string d) { return {Kind::Screenshot, std::move(d)}; }
  static Error pool(std::string d) { return {Kind::Pool, std::move(d)}; }
  static Error timeout(std::string d) { return {Kind::Timeout, std::move(d)}; }
  static Error credential(std::string d) { return {Kind::Credential, std::move(d)}; }
  // Wrapped errors keep the wrapped error's own text.
  static Error chrome(std::string cdp_text) { return {Kind::Chrome, std::move(cdp_text)}; }
  // Only the error code's message text is kept, not the code or its category, so two io errors
  // built from codes with the same message compare equal.
  static Error io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
  static Error json(std::string json_error_text) { return {Kind::Json, std::move(json_error_text)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // The text every client sees: the variant's fixed prefix immediately followed by the detail.
  std::string to_string() const { return std::string(prefix(kind_)) + detail_; }

  static const char* prefix(Kind k) {
    switch (k) {
      case Kind::Browser: return "Browser error: ";
      case Kind::Page: return "Page error: ";
      case Kind::Navigation: return "Navigation error: ";
      case Kind::ElementNotFound: return "Element not found: ";
      case Kind::JavaScript: return "JavaScript error: ";
      case Kind::Screenshot: return "Screenshot error: ";
      case Kind::Pool: return "Pool error: ";
      case Kind::Timeout: return "Timeout: ";
      case Kind::Credential: return "Credential error: ";
      case Kind::Chrome: return "Chrome error: ";
      case Kind::Io: return "IO error: ";
      case Kind::Json: return "JSON error: ";
    }
    // Reached only for a value outside the listed enumerators, for example one cast from an
    // integer; to_string then returns the bare detail.
    return "";
  }

  // Compares the kind and then the detail, so the same text under two different kinds is unequal.
  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

// A value or an Error.
template <class T>
using Result = Expected<T, Error>;

}  // namespace dalu::browser
