/*
 * Declares one plain struct per browser tool request. Each struct holds the argument members, a
 * kName string and a static constexpr fields() that returns a tuple of entries built with
 * field(name, member pointer, description). Records that act on a page build their tuple with
 * page_fields or page_fields_and, so browser_id and page_id come first and the rest follow in the
 * order written. ToolRouter::add checks kName against the tool catalog when a tool is registered.
 * AllRequestRecords gathers every record into one tuple type.
 */
#pragma once
// The request records of the browser tools. Each record's field list is the one description
// from which its arguments are read and its input schema is generated (see record.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "mcp/record.hpp"

namespace dalu::mcp {

// Passed to field() for every browser_id entry through browser_field, so all records describe that
// member with the same text.
inline constexpr std::string_view kBrowserIdDescription = "The browser instance ID";
inline constexpr std::string_view kPageIdDescription = "The page ID";

// The recurring leading fields: `browser_id`, and `page_id` right after it.
template <class R>
constexpr auto browser_field() {
  // The member pointer ties the entry to R, so R must declare a member named browser_id; the JSON
  // key string is written separately and is not derived from the member.
  return field("browser_id", &R::browser_id, kBrowserIdDescription);
}
template <class R>
constexpr auto page_fields() {
  // A two-entry tuple, browser_id then page_id, so R needs both members.
  return std::tuple{browser_field<R>(), field("page_id", &R::page_id, kPageIdDescription)};
}
template <class R, class... F>
constexpr auto page_fields_and(F... more) {
  // tuple_cat flattens the id pair and each extra entry into one tuple; for NavigateRequest the
  // result has three entries: browser_id, page_id, url. The extras are taken by value and must
  // also name members of R.
  return std::tuple_cat(page_fields<R>(), std::tuple{more...});
}

// The only record with no id fields. Every member is a std::optional, and the record itself
// applies none of the defaults its descriptions mention.
struct CreateBrowserRequest {
  std::optional<bool> headless;
  std::optional<std::uint32_t> viewport_width;
  std::optional<std::uint32_t> viewport_height;
  std::optional<std::string> user_agent;
  // Must equal the record name the tool catalog gives each tool whose body takes this struct;
  // ToolRouter::add compares them in a static_assert, so changing only this value stops the build.
  static constexpr std::string_view kName = "CreateBrowserRequest";
  // Static and constexpr so the field list is known at compile time; entries keep the order
  // written here.
  static constexpr auto fields() {
    using R = CreateBrowserRequest;
    return std::tuple{
        field("headless", &R::headless, "Run browser in headless mode (default: true)"),
        field("viewport_width", &R::viewport_width, "Viewport width in pixels (default: 1920)"),
        field("viewport_height", &R::viewport_height, "Viewport height in pixels (default: 1080)"),
        field("user_agent", &R::user_agent, "Custom user agent string")};
  }
};

struct BrowserIdRequest {
  std::string browser_id;
  static constexpr std::string_view kName = "BrowserIdRequest";
  // Still a tuple, with one entry, so every record's fields() has the same shape.
  static constexpr auto fields() { return std::tuple{browser_field<BrowserIdRequest>()}; }
};

struct PageIdRequest {
  std::string browser_id;
  std::string page_id;
  static constexpr std::string_view kName = "PageIdRequest";
  // Exactly the shared id pair and nothing else.
  static constexpr auto fields() { return page_fields<PageIdRequest>(); }
};

// Builds its tuple from browser_field directly, since page_fields would need a page_id member this
// record lacks; url is optional here but required in NavigateRequest.
struct CreatePageRequest {
  std::string browser_id;
  std::optional<std::string> url;
  static constexpr std::string_view kName = "CreatePageRequest";
  static constexpr auto fields() {
    using R = CreatePageRequest;
    return std::tuple{browser_field<R>(), field("url", &R::url, "Initial URL to navigate to (optional)")};
  }
};

// Every member is a required string, with url after the id pair.
struct NavigateRequest {
  std::string browser_id;
  std::string page_id;
  std::string url;
  static constexpr std::string_view kName = "NavigateRequest";
  static constexpr auto fields() {
    using R = NavigateRequest;
    return page_fields_and<R>(field("url", &R::url, "URL to navigate to"));
  }
};

// Shared by the two screenshot records so their full_page entries read the same.
inline constexpr std::string_view kFullPageDescription = "Capture full page (default: false, viewport only)";

struct ScreenshotRequest {
  std::string browser_id;
  std::string page_id;
  std::optional<bool> full_page;
  static constexpr std::string_view kName = "ScreenshotRequest";
  static constexpr auto fields() {
    using R = ScreenshotRequest;
    return page_fields_and<R>(field("full_page", &R::full_page, kFullPageDescription));
  }
};

struct SaveScreenshotRequest {
  std::string browser_id;
  std::string page_id;
  // Optional; the timestamped default path named in the description is not filled in by this
  // record.
  std::optional<std::string> path;
  std::optional<bool> full_page;
  static constexpr std::string_view kName = "SaveScreenshotRequest";
  static constexpr auto fields() {
    using R = SaveScreenshotRequest;
    return page_fields_and<R>(
        field("path", &R::path, "File path to save screenshot (default: /tmp/dalu_browser-{timestamp}.png)"),
        field("full_page", &R::full_page, kFullPageDescription));
  }
};

struct ClickRequest {
  std::string browser_id;
  std::string page_id;
  std::string selector;
  static constexpr std::string_view kName = "ClickRequest";
  static constexpr auto fields() {
    using R = ClickRequest;
    return page_fields_and<R>(field("selector", &R::selector, "CSS selector for the element to click"));
  }
};

// selector and text are separate members, so the tuple holds four entries: the ids, selector, then
// text.
struct TypeRequest {
  std::string browser_id;
  std::string page_id;
  std::string selector;
  std::string text;
  static constexpr std::string_view kName = "TypeRequest";
  static constexpr auto fields() {
    using R = TypeRequest;
    return page_fields_and<R>(field("selector", &R::selector, "CSS selector for the input element"),
                              field("text", &R::text, "Text to type into the element"));
  }
};

struct GetElementRequest {
  std::string browser_id;
  std::string page_id;
  std::string selector;
  static constexpr std::string_view kName = "GetElementRequest";
  static constexpr auto fields() {
    using R = GetElementRequest;
    return page_fields_and<R>(field("selector", &R::selector, "CSS selector for the element"));
  }
};

struct SetValueRequest {
  std::string browser_id;
  std::string page_id;
  std::string selector;
  std::string value;
  static constexpr std::string_view kName = "SetValueRequest";
  static constexpr auto fields() {
    using R = SetValueRequest;
    return page_fields_and<R>(field("selector", &R::selector, "CSS selector for the input element"),
                              field("value", &R::value, "Value to set"));
  }
};

struct WaitForSelectorRequest {
  std::string browser_id;
  std::string page_id;
  std::string selector;
  // Unsigned 64-bit milliseconds, left empty when not given; the 30000 in the description is only
  // text here.
  std::optional<std::uint64_t> timeout_ms;
  static constexpr std::string_view kName = "WaitForSelectorRequest";
  static constexpr auto fields() {
    using R = WaitForSelectorRequest;
    return page_fields_and<R>(field("selector", &R::selector, "CSS selector to wait for"),
                              field("timeout_ms", &R::timeout_ms, "Timeout in milliseconds (default: 30000)"));
  }
};

struct EvaluateRequest {
  std::string browser_id;
  std::string page_id;
  std::string expression;
  static constexpr std::string_view kName = "EvaluateRequest";
  static constexpr auto fields() {
    using R = EvaluateRequest;
    return page_fields_and<R>(field("expression", &R::expression, "JavaScript expression to evaluate"));
  }
};

struct WaitForNetworkIdleRequest {
  std::string browser_id;
  std::string page_id;
  // Both waits are optional and unsigned 64-bit, like the timeout_ms of WaitForSelectorRequest.
  std::optional<std::uint64_t> idle_ms;
  std::optional<std::uint64_t> timeout_ms;
  static constexpr std::string_view kName = "WaitForNetworkIdleRequest";
  static constexpr auto fields() {
    using R = WaitForNetworkIdleRequest;
    return page_fields_and<R>(
        field("idle_ms", &R::idle_ms,
              "How long network must be quiet before considered idle in ms (default: 500)"),
        field("timeout_ms", &R::timeout_ms, "Maximum time to wait in ms (default: 30000)"));
  }
};

struct HoverRequest {
  std::string browser_id;
  std::string page_id;
  std::string selector;
  static constexpr std::string_view kName = "HoverRequest";
  static constexpr auto fields() {
    using R = HoverRequest;
    return page_fields_and<R>(field("selector", &R::selector, "CSS selector for the element to hover over"));
  }
};

struct KeyPressRequest {
  std::string browser_id;
  std::string page_id;
  std::string key;
  static constexpr std::string_view kName = "KeyPressRequest";
  static constexpr auto fields() {
    using R = KeyPressRequest;
    return page_fields_and<R>(
        field("key", &R::key, "Key to press (e.g., 'Enter', 'Escape', 'Tab', 'ArrowDown')"));
  }
};

struct DialogAcceptRequest {
  std::string browser_id;
  std::string page_id;
  // Optional, so accepting a dialog needs only the two ids.
  std::optional<std::string> prompt_text;
  static constexpr std::string_view kName = "DialogAcceptRequest";
  static constexpr auto fields() {
    using R = DialogAcceptRequest;
    return page_fields_and<R>(
        field("prompt_text", &R::prompt_text, "Optional text to enter for prompt dialogs"));
  }
};

struct SetViewportRequest {
  std::string browser_id;
  std::string page_id;
  // Plain uint32 rather than optional, unlike the viewport members of CreateBrowserRequest; the
  // zero initializers give a default-constructed record defined values.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static constexpr std::string_view kName = "SetViewportRequest";
  static constexpr auto fields() {
    using R = SetViewportRequest;
    return page_fields_and<R>(field("width", &R::width, "Viewport width in pixels"),
                              field("height", &R::height, "Viewport height in pixels"));
  }
};

struct SetViewportMobileRequest {
  std::string browser_id;
  std::string page_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // A double, zero until set, so fractional scales such as 1.5 fit.
  double device_scale_factor = 0;
  static constexpr std::string_view kName = "SetViewportMobileRequest";
  static constexpr auto fields() {
    using R = SetViewportMobileRequest;
    // Three entries after the id pair, five in all.
    return page_fields_and<R>(
        field("width", &R::width, "Viewport width in pixels"),
        field("height", &R::height, "Viewport height in pixels"),
        field("device_scale_factor", &R::device_scale_factor,
              "Device scale factor (e.g., 2.0 for retina, 3.0 for iPhone)"));
  }
};

struct SetCookieRequest {
  std::string browser_id;
  std::string page_id;
  std::string name;
  std::string value;
  // domain and path are optional and follow the two required strings; the defaults their
  // descriptions name are not applied here.
  std::optional<std::string> domain;
  std::optional<std::string> path;
  static constexpr std::string_view kName = "SetCookieRequest";
  static constexpr auto fields() {
    using R = SetCookieRequest;
    return page_fields_and<R>(
        field("name", &R::name, "Cookie name"), field("value", &R::value, "Cookie value"),
        field("domain", &R::domain, "Cookie domain (optional, defaults to current page domain)"),
        field("path", &R::path, "Cookie path (optional, defaults to '/')"));
  }
};

// Names the cookie only, with no domain or path member, unlike SetCookieRequest.
struct DeleteCookieRequest {
  std::string browser_id;
  std::string page_id;
  std::string name;
  static constexpr std::string_view kName = "DeleteCookieRequest";
  static constexpr auto fields() {
    using R = DeleteCookieRequest;
    return page_fields_and<R>(field("name", &R::name, "Cookie name to delete"));
  }
};

struct UploadFileRequest {
  std::string browser_id;
  std::string page_id;
  std::string selector;
  // A path string as given; the record itself does not check it.
  std::string file_path;
  static constexpr std::string_view kName = "UploadFileRequest";
  static constexpr auto fields() {
    using R = UploadFileRequest;
    return page_fields_and<R>(field("selector", &R::selector, "CSS selector for the file input element"),
                              field("file_path", &R::file_path, "Path to the file to upload"));
  }
};

struct DragDropRequest {
  std::string browser_id;
  std::string page_id;
  // Two selectors, source first; their order in the tuple matches the member order.
  std::string source_selector;
  std::string target_selector;
  static constexpr std::string_view kName = "DragDropRequest";
  static constexpr auto fields() {
    using R = DragDropRequest;
    return page_fields_and<R>(
        field("source_selector", &R::source_selector, "CSS selector for the element to drag"),
        field("target_selector", &R::target_selector, "CSS selector for the drop target"));
  }
};

}  // namespace dalu::mcp

namespace dalu::mcp {

// Every request record, for code that walks them all (schema listings, tests).
using AllRequestRecords =
    std::tuple<CreateBrowserRequest, BrowserIdRequest, PageIdRequest, CreatePageRequest, NavigateRequest,
               ScreenshotRequest, SaveScreenshotRequest, ClickRequest, TypeRequest, GetElementRequest,
               SetValueRequest, WaitForSelectorRequest, EvaluateRequest, WaitForNetworkIdleRequest, HoverRequest,
               KeyPressRequest, DialogAcceptRequest, SetViewportRequest, SetViewportMobileRequest,
               SetCookieRequest, DeleteCookieRequest, UploadFileRequest, DragDropRequest>;

}  // namespace dalu::mcp
