#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace dalu::browser {
// Every waiting operation of the core is a coroutine on the service's io_context.
template <class T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;
}  // namespace dalu::browser
