#pragma once
// A cancellation token with children, shared by copy. Cancelling a token cancels its children;
// cancelling a child leaves its parent untouched. Thread-safe.
#include <cstdint>
#include <functional>
#include <memory>

namespace dalu::http {

class CancellationToken {
 public:
  CancellationToken();  // a new root

  CancellationToken child() const;
  void cancel() const;
  bool is_cancelled() const;

  // Runs `fn` once when the token is cancelled (at once, on this thread, when it already is).
  // The returned id removes the callback again; removing after it ran is harmless.
  std::uint64_t on_cancel(std::function<void()> fn) const;
  void remove(std::uint64_t id) const;

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace dalu::http
