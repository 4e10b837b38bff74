/*
 * Keeps one lazily built thread pool behind a mutex: post creates the pool on first use and queues
 * work, and drain marks it drained and joins it, after which post runs work inline on the caller.
 */
#include "blocking/blocking.hpp"

#include <mutex>

#include <boost/asio/thread_pool.hpp>

namespace dalu::blocking {
namespace {

class Pool {
 public:
  ~Pool() { drain(); }

  void post(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    // Checked under the lock, so no job reaches the pool after drain has set the flag; the lock is
    // dropped before work() runs, so that work can post again without deadlocking.
    if (drained_) {
      lock.unlock();
      work();
      return;
    }
    if (!threads_) threads_.emplace(worker_count());
    boost::asio::post(*threads_, std::move(work));
  }

  void drain() {
    {
      std::lock_guard lock(mutex_);
      if (drained_) return;
      drained_ = true;
    }
    // Without stop(), join() lets the threads finish every job queued, then ends them.
    if (threads_) threads_->join();
  }

 private:
  std::mutex mutex_;
  bool drained_ = false;
  std::optional<boost::asio::thread_pool> threads_;
};

Pool& pool() {
  static Pool instance;
  return instance;
}

}  // namespace

std::size_t worker_count() { return std::max<std::size_t>(2, usable_cores()); }

void post(std::function<void()> work) { pool().post(std::move(work)); }

void drain() { pool().drain(); }

}  // namespace dalu::blocking
