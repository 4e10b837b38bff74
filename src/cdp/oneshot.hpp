#pragma once
// A value delivered once, from any thread, to one coroutine waiting for it. The first
// completion wins; later ones are ignored. The waiter resumes on its own executor.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dalu::cdp {

template <class T>
class Oneshot : public std::enable_shared_from_this<Oneshot<T>> {
 public:
  // Delivers `value` unless something was delivered before. Returns whether it was taken.
  // `inline_ok`: the waiter may resume right here when this thread already runs its executor
  // (saves a thread hop); only for callers that hold no lock the waiter might take.
  bool complete(T value, bool inline_ok = false) {
    std::unique_ptr<Waiter> handler;
    boost::asio::any_io_executor ex;
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      done_ = true;
      if (!handler_) {
        value_.emplace(std::move(value));
        return true;
      }
      handler = std::move(handler_);
      ex = std::move(handler_ex_);
    }
    if (inline_ok) {
      boost::asio::dispatch(ex, [w = std::move(handler), v = std::move(value)]() mutable { w->resume(std::move(v)); });
    } else {
      resume(std::move(ex), std::move(handler), std::move(value));
    }
    return true;
  }

  bool done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  // Waits for the value. Only one waiter may wait, once.
  boost::asio::awaitable<T> wait() {
    auto self = this->shared_from_this();
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        [self](auto handler) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          std::unique_lock lock(self->mutex_);
          if (self->value_) {
            T v = std::move(*self->value_);
            self->value_.reset();
            lock.unlock();
            resume(std::move(ex), make_waiter(std::move(handler)), std::move(v));
            return;
          }
          self->handler_ = make_waiter(std::move(handler));
          self->handler_ex_ = std::move(ex);
        },
        boost::asio::use_awaitable);
  }

 private:
  // The waiting coroutine's completion handler, type-erased.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume(T value) = 0;
  };
  template <class Handler>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(Handler h) : handler(std::move(h)) {}
    void resume(T value) override { std::move(handler)(std::move(value)); }
    Handler handler;
  };
  template <class Handler>
  static std::unique_ptr<Waiter> make_waiter(Handler h) {
    return std::make_unique<WaiterOf<Handler>>(std::move(h));
  }

  static void resume(boost::asio::any_io_executor ex, std::unique_ptr<Waiter> waiter, T value) {
    boost::asio::post(ex, [w = std::move(waiter), v = std::move(value)]() mutable { w->resume(std::move(v)); });
  }

  mutable std::mutex mutex_;
  bool done_ = false;
  std::optional<T> value_;
  std::unique_ptr<Waiter> handler_;
  boost::asio::any_io_executor handler_ex_;
};

}  // namespace dalu::cdp

#include <boost/asio/steady_timer.hpp>

namespace dalu::cdp {

// Waits for `shot`, completing it with `on_timeout` when `limit` passes first.
template <class T>
boost::asio::awaitable<T> wait_for(std::shared_ptr<Oneshot<T>> shot, boost::asio::any_io_executor ex,
                                   std::chrono::steady_clock::duration limit, T on_timeout) {
  auto timer = std::make_shared<boost::asio::steady_timer>(ex);
  timer->expires_after(limit);
  timer->async_wait([shot, v = std::move(on_timeout)](boost::system::error_code ec) mutable {
    if (!ec) shot->complete(std::move(v));
  });
  T value = co_await shot->wait();
  timer->cancel();
  co_return value;
}

}  // namespace dalu::cdp
