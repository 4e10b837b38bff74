// Console and network capture kept in the page's own globals, and the wait for network idle.
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser/page.hpp"
#include "browser/scripts.hpp"
#include "browser/splice.hpp"
#include "cdp/page.hpp"

namespace dalu::browser {

using nlohmann::json;

namespace {

// The pause between two idle checks.
constexpr std::chrono::milliseconds kIdlePoll{100};

// Runs the expression through execute and keeps only success or its failure, dropping the value.
Task<Result<void>> run_discarding(PageHandle page, std::string expression) {
  auto done = co_await page.execute(std::move(expression));
  if (!done) co_return std::move(done).error();
  co_return Result<void>();
}

// `limit_ms` as a duration, saturated instead of overflowing.
std::chrono::nanoseconds limit_of(std::uint64_t limit_ms) {
  // This is the largest millisecond count that still fits in nanoseconds. At or above it, the
  // limit is clamped to nanoseconds::max() instead of overflowing.
  constexpr auto max_ms = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  if (limit_ms >= max_ms) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(limit_ms));
}

}  // namespace

Task<Result<void>> PageHandle::install_console_capture() const {
  return run_discarding(*this, std::string(scripts::console_interceptor));
}

Task<Result<std::vector<ConsoleMessage>>> PageHandle::get_console_messages() const {
  // The fallback array makes a page whose capture was never installed answer with an empty list.
  auto value = co_await execute("window.__daluConsoleMessages || []");
  if (!value) co_return std::move(value).error();
  co_return ConsoleMessage::from_json(*value);
}

Task<Result<void>> PageHandle::clear_console_messages() const {
  return run_discarding(*this, "window.__daluConsoleMessages = []");
}

Task<Result<void>> PageHandle::install_network_capture() const {
  return run_discarding(*this, std::string(scripts::network_interceptor));
}

Task<Result<json>> PageHandle::get_network_requests() const {
  return execute("window.__daluNetworkRequests || []");
}

Task<Result<void>> PageHandle::clear_network_requests() const {
  return run_discarding(*this, "window.__daluNetworkRequests = []");
}

Task<Result<void>> PageHandle::wait_for_network_idle(std::uint64_t idle_ms, std::uint64_t timeout_ms) const {
  // The tracker script runs on every call, before the clock starts and before the first check.
  auto installed = co_await execute(std::string(scripts::network_idle_tracker));
  if (!installed) co_return std::move(installed).error();
  const auto start = std::chrono::steady_clock::now();
  const auto limit = limit_of(timeout_ms);
  // idle_ms is spliced into the check once, so each poll runs the same text.
  const std::string check = script_call(scripts::network_idle_check, {idle_ms});
  boost::asio::steady_timer pause(page_->executor());
  for (;;) {
    // The limit is checked only between polls; a check that has started is always awaited.
    if (std::chrono::steady_clock::now() - start > limit) {
      co_return Error::timeout("Timeout waiting for network idle after " + std::to_string(timeout_ms) + "ms");
    }
    auto idle = co_await execute(check);
    if (!idle) co_return std::move(idle).error();
    // Only a JSON true ends the wait; any other answer means the network is not idle yet.
    if (*idle == json(true)) co_return Result<void>();
    // Stops with kCallerGone once the caller has left, instead of polling on to the timeout.
    if (co_await caller_gone()) co_return Error::page(std::string(kCallerGone));
    // The one timer is re-armed for each pause.
    pause.expires_after(kIdlePoll);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace dalu::browser
