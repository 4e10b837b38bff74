#pragma once
// An asynchronous read-write lock for coroutines: waiters are served in arrival order, and an
// exclusive acquire can be bounded in time. Nothing blocks a thread.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cdp/oneshot.hpp"

namespace dalu::cdp {

class AsyncRwLock {
 public:
  explicit AsyncRwLock(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  boost::asio::awaitable<void> lock_shared() { (void)co_await acquire(false, std::nullopt); }
  void unlock_shared();

  boost::asio::awaitable<void> lock() { (void)co_await acquire(true, std::nullopt); }
  // Exclusive, waiting at most `limit`; returns whether the lock was taken.
  boost::asio::awaitable<bool> try_lock_for(std::chrono::steady_clock::duration limit) {
    co_return co_await acquire(true, limit);
  }
  // Exclusive, only when free right now.
  bool try_lock();
  void unlock();

 private:
  struct Waiter {
    bool exclusive;
    std::shared_ptr<Oneshot<bool>> shot;
  };
  boost::asio::awaitable<bool> acquire(bool exclusive, std::optional<std::chrono::steady_clock::duration> limit);
  void grant_locked();

  boost::asio::any_io_executor ex_;
  std::mutex mutex_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
};

// A counting semaphore for coroutines: at most `permits` holders at a time, waiters served in
// arrival order. Nothing blocks a thread.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : permits_(permits) {}

  boost::asio::awaitable<void> acquire();
  void release();
  // Changes the number of holders allowed at a time. Raised, it lets waiters in at once; lowered,
  // holders keep their permits and no one new gets in until fewer hold one than allowed.
  void set_permits(std::size_t permits);

 private:
  // Lets waiters in while there is room; returns those to wake, outside the lock.
  std::deque<std::shared_ptr<Oneshot<bool>>> admit_locked();

  std::mutex mutex_;
  std::size_t permits_;
  std::size_t held_ = 0;
  std::deque<std::shared_ptr<Oneshot<bool>>> queue_;
};

// RAII holders; release on scope exit.
class SharedLockGuard {
 public:
  explicit SharedLockGuard(AsyncRwLock& l) : lock_(&l) {}
  SharedLockGuard(SharedLockGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  ~SharedLockGuard() { release(); }
  void release() {
    if (lock_) std::exchange(lock_, nullptr)->unlock_shared();
  }

 private:
  AsyncRwLock* lock_;
};

class SemaphoreGuard {
 public:
  explicit SemaphoreGuard(AsyncSemaphore& s) : semaphore_(&s) {}
  SemaphoreGuard(SemaphoreGuard&& o) noexcept : semaphore_(std::exchange(o.semaphore_, nullptr)) {}
  ~SemaphoreGuard() {
    if (semaphore_) semaphore_->release();
  }

 private:
  AsyncSemaphore* semaphore_;
};

class UniqueLockGuard {
 public:
  explicit UniqueLockGuard(AsyncRwLock& l) : lock_(&l) {}
  UniqueLockGuard(UniqueLockGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  ~UniqueLockGuard() { release(); }
  void release() {
    if (lock_) std::exchange(lock_, nullptr)->unlock();
  }

 private:
  AsyncRwLock* lock_;
};

}  // namespace dalu::cdp
