#pragma once
// Runs one coroutine to completion on an io_context (for tests). Other work on the context runs
// only as far as it happens to be interleaved; what is left stays queued.
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace dalu::test {

template <class T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
  });
  io.restart();
  while (!out && !error) {
    if (io.run_one() == 0) throw std::logic_error("the task can never complete");
  }
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run_task(io, std::move(task));
}

}  // namespace dalu::test
