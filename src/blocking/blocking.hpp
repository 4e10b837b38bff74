#pragma once
// The process-wide pool for blocking file-system and process work: removing a profile, writing a
// screenshot file, reaping a killed child, trimming the heap. The threads that run connections
// and DevTools traffic hand such work here and never wait on a disk or a process themselves.
//
//   co_await blocking::run([dir] { std::filesystem::remove_all(dir, ec); });  // waits, off-thread
//   blocking::post([] { ::malloc_trim(0); });                                 // fire and forget
//
// drain() at shutdown runs what was handed over to its end; work handed over after it runs at
// once on the caller's thread, so nothing handed over is ever dropped.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking/cores.hpp"

namespace dalu::blocking {

// The pool's threads: one per usable core, at least two so one long job never holds up the rest.
std::size_t worker_count();

// Runs `work` on the pool (created on first use). Never blocks the caller.
void post(std::function<void()> work);

// Waits for everything handed over so far, then ends the pool's threads. Later work runs inline.
// Called once the service's I/O threads are done; also run at process exit.
void drain();

// Runs `work` on the pool and resumes the awaiting coroutine on its own executor with the result.
// An exception thrown by `work` is thrown to the awaiting coroutine.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run(F work) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto initiate = [](auto handler, F job_work) {
    // The awaiting side's executor counts the job as outstanding work until its answer is posted,
    // so its context is not torn down under it.
    auto tracked = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    // std::function needs a copyable target: the handler and work are shared by the one job.
    using Handler = decltype(handler);
    using Executor = decltype(tracked);
    struct Job {
      Handler handler;
      F work;
      Executor ex;
    };
    auto job = std::make_shared<Job>(Job{std::move(handler), std::move(job_work), std::move(tracked)});
    post([job] {
      std::exception_ptr error;
      std::optional<Value> value;
      try {
        if constexpr (std::is_void_v<R>) {
          job->work();
          value.emplace(true);
        } else {
          value.emplace(job->work());
        }
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(job->ex, [job, error, value = std::move(value)]() mutable {
        std::move(job->handler)(error, std::move(value));
      });
    });
  };
  auto value = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                             void(std::exception_ptr, std::optional<Value>)>(
      std::move(initiate), asio::use_awaitable, std::move(work));
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace dalu::blocking
