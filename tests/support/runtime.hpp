#pragma once
// Runs coroutines for tests on a small multi-threaded io_context, the way the service does.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace dalu::testing {

class Runtime {
 public:
  explicit Runtime(int threads = 4) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] {
      io_.run();
      ++finished_;
    });
  }
  // Lets work still running (background closes, reader loops of closed connections) finish
  // before the context goes, then stops whatever is left.
  ~Runtime() {
    work_.reset();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (finished_ < static_cast<int>(threads_.size()) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& context() { return io_; }

  // Runs `task` on the pool and blocks the calling (test) thread until it is done.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    auto wrapper = [](boost::asio::awaitable<T> t, std::promise<T>& p) -> boost::asio::awaitable<void> {
      p.set_value(co_await std::move(t));
    };
    boost::asio::co_spawn(io_, wrapper(std::move(task), promise), [&promise](std::exception_ptr e) {
      if (e) promise.set_exception(e);
    });
    return future.get();
  }

  void run(boost::asio::awaitable<void> task) {
    std::promise<void> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(io_, std::move(task), [&promise](std::exception_ptr e) {
      if (e) {
        promise.set_exception(e);
      } else {
        promise.set_value();
      }
    });
    future.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::atomic<int> finished_{0};
};

}  // namespace dalu::testing
