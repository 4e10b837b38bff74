#pragma once
#include <string_view>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace dalu::browser {
// Every waiting operation of the core is a coroutine on the service's io_context.
template <class T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// Whether a type is a Task (an answer that must itself be awaited).
template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<Task<T>> : std::true_type {};

// Whether the running call was cancelled: the one who asked for it went away (the HTTP engine
// marks a call so when its client closes the connection). Only waits that could last long look
// at it, between their looks; nothing else is cut short.
inline Task<bool> caller_gone() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}
// The detail of the error a cancelled wait ends with (nobody reads it: its caller has left).
inline constexpr std::string_view kCallerGone = "the call was cancelled: its client went away";
}  // namespace dalu::browser
