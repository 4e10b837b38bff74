/*
 * Implements the shared cancellation state: every copy of a token points at one State, whose mutex
 * guards the flag and a map of callbacks keyed by increasing ids. cancel takes the map under the
 * lock and runs it outside, and child links a new token to its parent through a callback.
 */
#include "http/cancel.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace dalu::http {

struct CancellationToken::State {
  std::mutex mutex;
  bool cancelled = false;
  // Ids start at 1, so the 0 returned for a callback run at once matches no entry, and remove(0)
  // erases nothing.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}
CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  // The parent holds the child only weakly: a dropped child leaves nothing behind but a no-op.
  std::weak_ptr<State> weak = c.state_;
  on_cancel([weak] {
    if (auto s = weak.lock()) CancellationToken(s).cancel();
  });
  return c;
}

void CancellationToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> run;
  {
    std::lock_guard lock(state_->mutex);
    // A second cancel returns here, so each callback runs at most once.
    if (state_->cancelled) return;
    state_->cancelled = true;
    run.swap(state_->callbacks);
  }
  // Callbacks run outside the lock, in id order, so one may call cancel, on_cancel or remove on
  // this token without deadlock.
  for (auto& [id, fn] : run) fn();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

std::uint64_t CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Already cancelled: the callback runs on the caller's thread after the lock is released.
  fn();
  return 0;
}

void CancellationToken::remove(std::uint64_t id) const {
  std::lock_guard lock(state_->mutex);
  state_->callbacks.erase(id);
}

}  // namespace dalu::http
