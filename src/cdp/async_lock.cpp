/*
 * Implements the coroutine lock and semaphore on one pattern. A mutex guards the counters and a
 * FIFO of Oneshot waiters. A caller takes the lock at once only when nobody waits. A release hands
 * ownership to queued waiters before they wake.
 */
#include "cdp/async_lock.hpp"

#include <algorithm>

namespace dalu::cdp {

boost::asio::awaitable<bool> AsyncRwLock::acquire(bool exclusive,
                                                  std::optional<std::chrono::steady_clock::duration> limit) {
  auto shot = std::make_shared<Oneshot<bool>>();
  {
    std::lock_guard lock(mutex_);
    // The fast path is taken only with an empty queue, so a reader arriving while a writer waits
    // queues behind it instead of overtaking it.
    if (queue_.empty()) {
      if (exclusive && !writer_ && readers_ == 0) {
        writer_ = true;
        co_return true;
      }
      if (!exclusive && !writer_) {
        ++readers_;
        co_return true;
      }
    }
    queue_.push_back(Waiter{exclusive, shot});
  }
  if (!limit) co_return co_await shot->wait();
  bool got = co_await wait_for(shot, ex_, *limit, false);
  if (!got) {
    // Timed out: leave the queue; readers behind us may now go ahead.
    std::lock_guard lock(mutex_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.shot == shot; });
    if (it != queue_.end()) queue_.erase(it);
    grant_locked();
  }
  co_return got;
}

// Serves the queue front to back. For example, with no holder and waiters R, R, W, R, both readers
// get in; then W stops the loop because readers hold the lock, and the last R waits behind W.
void AsyncRwLock::grant_locked() {
  while (!queue_.empty()) {
    Waiter& front = queue_.front();
    if (front.exclusive) {
      if (writer_ || readers_ > 0) return;
      // The grant counts only when complete reports it delivered; a waiter whose shot was already
      // completed is popped without taking the lock.
      if (front.shot->complete(true)) writer_ = true;
      queue_.pop_front();
      if (writer_) return;
    } else {
      if (writer_) return;
      if (front.shot->complete(true)) ++readers_;
      queue_.pop_front();
    }
  }
}

void AsyncRwLock::unlock_shared() {
  std::lock_guard lock(mutex_);
  // The guard keeps an unmatched unlock from taking the count below zero.
  if (readers_ > 0) --readers_;
  grant_locked();
}

void AsyncRwLock::unlock() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  grant_locked();
}

bool AsyncRwLock::try_lock() {
  std::lock_guard lock(mutex_);
  // A non-empty queue also makes it fail, so it never jumps ahead of waiters.
  if (writer_ || readers_ > 0 || !queue_.empty()) return false;
  writer_ = true;
  return true;
}

boost::asio::awaitable<void> AsyncSemaphore::acquire() {
  auto shot = std::make_shared<Oneshot<bool>>();
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && held_ < permits_) {
      ++held_;
      co_return;
    }
    queue_.push_back(shot);
  }
  (void)co_await shot->wait();  // admitted: the permit was counted for us
}

std::deque<std::shared_ptr<Oneshot<bool>>> AsyncSemaphore::admit_locked() {
  std::deque<std::shared_ptr<Oneshot<bool>>> admitted;
  while (!queue_.empty() && held_ < permits_) {
    // held_ is counted here on the waiter's behalf, which is why acquire does not count it again
    // after waking.
    ++held_;
    admitted.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return admitted;
}

void AsyncSemaphore::release() {
  std::deque<std::shared_ptr<Oneshot<bool>>> admitted;
  {
    std::lock_guard lock(mutex_);
    --held_;
    admitted = admit_locked();
  }
  // Waking happens after the mutex is released, so no waiter resumes while it is held.
  for (auto& shot : admitted) shot->complete(true);
}

void AsyncSemaphore::set_permits(std::size_t permits) {
  std::deque<std::shared_ptr<Oneshot<bool>>> admitted;
  {
    std::lock_guard lock(mutex_);
    // When lowered, admit_locked lets nobody in while held_ is at or above the new count.
    permits_ = permits;
    admitted = admit_locked();
  }
  for (auto& shot : admitted) shot->complete(true);
}

}  // namespace dalu::cdp
