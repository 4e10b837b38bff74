// Moving through a page's history, reading what it shows and capturing it.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser/base64.hpp"
#include "browser/page.hpp"
#include "browser/scripts.hpp"
#include "cdp/page.hpp"

namespace dalu::browser {

using nlohmann::json;

namespace {

// Chromium answers the history script of a page whose first entry is about:blank with this
// while the page did move: the move happened, so it is no failure.
constexpr std::string_view kNavigatedAway = "Inspected target navigated or closed";

// The time a history move is given to begin before the operation returns.
constexpr std::chrono::milliseconds kHistoryPause{100};

Task<Result<void>> history_move(PageHandle page, std::string expression) {
  auto moved = co_await page.execute(std::move(expression));
  if (!moved && moved.error().detail().find(kNavigatedAway) == std::string::npos) co_return std::move(moved).error();
  boost::asio::steady_timer pause(page.cdp().executor(), kHistoryPause);
  co_await pause.async_wait(boost::asio::use_awaitable);
  co_return Result<void>();
}

// Runtime.evaluate by value, read as text; the failure text for an Error::Page.
Task<Expected<std::string, cdp::CdpError>> evaluate_text(cdp::Page& page, std::string_view expression) {
  json params{{"expression", expression}, {"returnByValue", true}};
  cdp::Reply reply = co_await page.call("Runtime.evaluate", std::move(params));
  if (!reply) co_return std::move(reply).error();
  if (reply->contains("exceptionDetails")) {
    const json& details = (*reply)["exceptionDetails"];
    co_return cdp::CdpError{"Evaluation failed: " + details.value("text", std::string("exception")), {}};
  }
  auto result = reply->find("result");
  if (result == reply->end() || !result->is_object()) co_return cdp::CdpError{"Evaluation returned no result", {}};
  auto value = result->find("value");
  if (value == result->end() || !value->is_string()) co_return cdp::CdpError{"Evaluation result is not a string", {}};
  co_return std::move(value->get_ref<std::string&>());
}

// The `data` member of a capture's answer, moved out of it.
Expected<std::string, cdp::CdpError> take_data(cdp::Reply& reply) {
  if (!reply) return std::move(reply).error();
  auto data = reply->find("data");
  if (data == reply->end() || !data->is_string()) return cdp::CdpError{"answer without data", {}};
  return std::move(data->get_ref<std::string&>());
}

Task<cdp::Reply> capture(cdp::Page& page, bool beyond_viewport) {
  json params{{"format", "png"}, {"captureBeyondViewport", beyond_viewport}};
  co_return co_await page.call("Page.captureScreenshot", std::move(params));
}

}  // namespace

Task<Result<void>> PageHandle::navigate_back() const { return history_move(*this, "window.history.back()"); }

Task<Result<void>> PageHandle::navigate_forward() const { return history_move(*this, "window.history.forward()"); }

Task<Result<std::string>> PageHandle::title() const {
  auto title = co_await evaluate_text(*page_, "document.title");
  if (!title) co_return Error::page(std::move(title).error().message);
  co_return std::move(*title);
}

Task<Result<std::string>> PageHandle::content() const {
  auto content = co_await evaluate_text(*page_, scripts::page_content);
  if (!content) co_return Error::page(std::move(content).error().message);
  co_return std::move(*content);
}

Task<Result<std::string>> PageHandle::screenshot() const {
  cdp::Reply reply = co_await capture(*page_, false);
  auto data = take_data(reply);
  if (!data) co_return Error::screenshot(std::move(data).error().message);
  auto bytes = base64_decode(*data);
  if (!bytes) co_return Error::screenshot(std::move(bytes).error().message);
  co_return std::move(*bytes);
}

Task<Result<std::string>> PageHandle::screenshot_base64(bool full_page) const {
  cdp::Reply reply = co_await capture(*page_, full_page);
  auto data = take_data(reply);
  if (!data) co_return Error::screenshot(std::move(data).error().message);
  co_return std::move(*data);
}

Task<Result<std::string>> PageHandle::pdf_base64() const {
  cdp::Reply reply = co_await page_->call("Page.printToPDF", json::object());
  auto data = take_data(reply);
  if (!data) co_return Error::page(std::move(data).error().message);
  co_return std::move(*data);
}

}  // namespace dalu::browser
