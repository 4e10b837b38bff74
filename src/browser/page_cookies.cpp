// Cookies of a page through the Network domain, and viewport emulation.
#include <cctype>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "browser/page.hpp"
#include "cdp/page.hpp"

namespace dalu::browser {

using nlohmann::json;

namespace {

// The characters a URL scheme may hold; its first character must also be a letter, as checked
// below.
bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The host of a URL as the browser writes URLs (already canonical), or nothing when it has none.
std::optional<std::string> host_of(std::string_view url) {
  // No colon, or a colon at the start, means no scheme and so no host; an empty URL ends here.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(url[i]) || (i == 0 && !std::isalpha(static_cast<unsigned char>(url[i])))) return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  // Only a URL with an authority after the scheme has a host: about:blank and data: URLs stop
  // here.
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  // The authority ends at the first path, query or fragment character, or at a backslash.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  // A bracketed IPv6 host keeps its brackets and ends at the closing bracket, so the colons inside
  // it are not taken for a port. An unclosed bracket gives no host.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
  } else {
    // Otherwise the port is cut at the first colon: Example.COM:8080 gives Example.COM.
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  std::string out(host);
  // Lower-cased by ASCII only: Example.COM becomes example.com.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A missing or non-string member reads as an empty string.
std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// True only for a member that is present and a boolean true.
bool bool_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Any CDP failure of the command becomes an Error::Page with its message; the answer object is
// passed back whole.
Task<Result<json>> page_command(cdp::Page& page, std::string_view method, json params) {
  cdp::Reply reply = co_await page.call(method, std::move(params));
  if (!reply) co_return Error::page(std::move(reply).error().message);
  co_return std::move(*reply);
}

// The shared_ptr is copied into the coroutine frame, so the page stays alive for as long as the
// command runs, even if the handle goes away.
Task<Result<void>> set_device_metrics(std::shared_ptr<cdp::Page> page, std::uint32_t width, std::uint32_t height, double scale,
                                      bool mobile) {
  json params{{"width", width}, {"height", height}, {"deviceScaleFactor", scale}, {"mobile", mobile}};
  auto answer = co_await page_command(*page, "Emulation.setDeviceMetricsOverride", std::move(params));
  if (!answer) co_return std::move(answer).error();
  co_return Result<void>();
}

}  // namespace

std::string cookie_domain_of(std::string_view url) { return host_of(url).value_or("localhost"); }

// Fields that are missing or of the wrong type come out as "", false or null, so the object always
// has all seven members.
json cookie_to_json(const json& cookie) {
  json out = json::object();
  out["domain"] = text_member(cookie, "domain");
  auto expires = cookie.find("expires");
  // A missing, non-number or non-finite expires becomes null.
  if (expires != cookie.end() && expires->is_number() && std::isfinite(expires->get<double>())) {
    out["expires"] = expires->get<double>();  // a double, so -1 is written -1.0
  } else {
    out["expires"] = nullptr;
  }
  out["httpOnly"] = bool_member(cookie, "httpOnly");
  out["name"] = text_member(cookie, "name");
  out["path"] = text_member(cookie, "path");
  out["secure"] = bool_member(cookie, "secure");
  out["value"] = text_member(cookie, "value");
  return out;
}

Task<Result<std::string>> PageHandle::get_cookies() const { return evaluate("document.cookie"); }

Task<Result<json>> PageHandle::get_all_cookies() const {
  auto answer = co_await page_command(*page_, "Network.getCookies", json::object());
  if (!answer) co_return std::move(answer).error();
  json cookies = json::array();
  auto list = answer->find("cookies");
  if (list != answer->end() && list->is_array()) {
    for (const json& cookie : *list) cookies.push_back(cookie_to_json(cookie));
  }
  co_return cookies;
}

Task<Result<void>> PageHandle::set_cookie(std::string name, std::string value, std::optional<std::string> domain,
                                          std::optional<std::string> path) const {
  // Reading the URL first means a detached page fails before any command is sent; the URL serves
  // only as the default domain.
  auto url = this->url();
  if (!url) co_return std::move(url).error();
  // name is copied, not moved, because the failure message below still needs it.
  json params{{"name", name},
              {"value", std::move(value)},
              {"domain", domain ? std::move(*domain) : cookie_domain_of(*url)},
              {"path", path ? std::move(*path) : std::string("/")}};
  auto answer = co_await page_command(*page_, "Network.setCookie", std::move(params));
  if (!answer) co_return std::move(answer).error();
  // Older browsers answer a refused cookie with success false instead of an error.
  if (auto success = answer->find("success"); success != answer->end() && success->is_boolean() && !*success) {
    co_return Error::page("Cookie '" + name + "' was not stored");
  }
  co_return Result<void>();
}

Task<Result<void>> PageHandle::delete_cookie(std::string name) const {
  auto url = this->url();
  if (!url) co_return std::move(url).error();
  const std::optional<std::string> host = host_of(*url);
  // A URL without a host deletes by the domain localhost.
  json by_host{{"name", name}, {"domain", host.value_or("localhost")}};
  auto deleted = co_await page_command(*page_, "Network.deleteCookies", std::move(by_host));
  if (!deleted) co_return std::move(deleted).error();
  // A URL without a host ends here, after the localhost delete, without the second pass.
  if (!host) co_return Result<void>();
  // The browser deletes by exact domain only: a cookie of that name that the page still sees
  // (one set for a parent domain) is deleted by its own domain and path, so nothing the page
  // sees survives a delete that reported success.
  json urls{{"urls", json::array({*url})}};
  // Asks for the cookies the browser sends to this exact URL, which include those of parent
  // domains.
  auto seen = co_await page_command(*page_, "Network.getCookies", std::move(urls));
  if (!seen) co_return std::move(seen).error();
  auto list = seen->find("cookies");
  if (list == seen->end() || !list->is_array()) co_return Result<void>();
  for (const json& cookie : *list) {
    if (text_member(cookie, "name") != name) continue;
    // Deletes with the cookie's own domain and path. On a.example.com, a cookie set for
    // example.com misses the host delete above and is removed here. A failure stops the loop, and
    // the earlier deletions stay done.
    json exact{{"name", name}, {"domain", text_member(cookie, "domain")}, {"path", text_member(cookie, "path")}};
    auto gone = co_await page_command(*page_, "Network.deleteCookies", std::move(exact));
    if (!gone) co_return std::move(gone).error();
  }
  co_return Result<void>();
}

Task<Result<void>> PageHandle::set_viewport(std::uint32_t width, std::uint32_t height) const {
  return set_device_metrics(page_, width, height, 1.0, false);
}

Task<Result<void>> PageHandle::set_mobile_viewport(std::uint32_t width, std::uint32_t height,
                                                   double device_scale_factor) const {
  return set_device_metrics(page_, width, height, device_scale_factor, true);
}

}  // namespace dalu::browser
