#include "http/sse.hpp"

#include <atomic>

#include <mutex>
#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dalu::http {

namespace asio = boost::asio;
using boost::system::error_code;

std::string format_sse_event(const SseEvent& ev) {
  std::string out;
  out.reserve(ev.data.size() + 32);
  if (!ev.event.empty()) out.append("event: ").append(ev.event).append("\n");
  if (!ev.id.empty()) out.append("id: ").append(ev.id).append("\n");
  if (ev.retry) out.append("retry: ").append(std::to_string(*ev.retry)).append("\n");
  // One "data:" line per line of the payload; CR LF, CR and LF all end a line.
  std::string_view d = ev.data;
  for (;;) {
    auto pos = d.find_first_of("\r\n");
    out.append("data: ").append(d.substr(0, pos)).append("\n");
    if (pos == std::string_view::npos) break;
    std::size_t skip = (d[pos] == '\r' && pos + 1 < d.size() && d[pos + 1] == '\n') ? 2 : 1;
    d.remove_prefix(pos + skip);
  }
  out.append("\n");
  return out;
}

// The connection's wait for the producer. A producer that queued something rings; the ring
// resumes the waiting connection through its executor (at once, without a thread hop, when the
// producer already runs there, as an answer made on the connection's strand does), or is kept
// for the next wait. The keep-alive timer ends a wait the same way, so whichever comes first
// resumes it and the other finds nothing to resume: nothing is ever taken from the queue here,
// so nothing can be lost between the two.
class Doorbell {
 public:
  // The waiting coroutine's completion handler (true: rung, false: the keep-alive time passed).
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume(bool rung) = 0;
  };
  // Owned by the pending keep-alive wait: should the io_context go away with a connection still
  // waiting, destroying that wait destroys the waiting coroutine too.
  struct Slot {
    std::mutex mutex;
    std::unique_ptr<Waiter> waiter;
    asio::any_io_executor executor;

    // False when the waiter was already resumed.
    bool resume(bool rung) {
      std::unique_ptr<Waiter> w;
      asio::any_io_executor ex;
      {
        std::lock_guard lock(mutex);
        if (!waiter) return false;
        w = std::move(waiter);
        ex = std::move(executor);
      }
      asio::dispatch(ex, [w = std::move(w), rung]() mutable { w->resume(rung); });
      return true;
    }
  };

  void ring() {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mutex_);
      slot = current_.lock();
      current_.reset();
      // Kept when nobody waits: the next wait returns at once and looks again.
      if (!slot) rung_ = true;
    }
    if (slot && !slot->resume(true)) {
      // The keep-alive tick took the waiter first; the ring is kept the same way.
      std::lock_guard lock(mutex_);
      rung_ = true;
    }
  }

  // True when rung since the last wait, false when `limit` passed first (never with limit <= 0).
  asio::awaitable<bool> wait(asio::steady_timer& timer, std::chrono::milliseconds limit) {
    {
      std::lock_guard lock(mutex_);
      if (rung_) {
        rung_ = false;
        co_return true;
      }
    }
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [this, &timer, limit](auto handler) {
          auto slot = std::make_shared<Slot>();
          slot->executor = asio::get_associated_executor(handler);
          slot->waiter = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
          {
            std::lock_guard lock(mutex_);
            if (rung_) {
              // Rung between the look above and now: resume through the executor, never here.
              rung_ = false;
              std::unique_ptr<Waiter> w = std::move(slot->waiter);
              asio::post(slot->executor, [w = std::move(w)]() mutable { w->resume(true); });
              return;
            }
            current_ = slot;
          }
          if (limit.count() > 0)
            timer.expires_after(limit);
          else
            timer.expires_at(asio::steady_timer::time_point::max());
          timer.async_wait([slot](const error_code& ec) {
            if (!ec) slot->resume(false);
          });
        },
        asio::use_awaitable);
  }

 private:
  template <class Handler>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(Handler h) : handler(std::move(h)) {}
    void resume(bool rung) override { std::move(handler)(rung); }
    Handler handler;
  };

  std::mutex mutex_;
  bool rung_ = false;
  std::weak_ptr<Slot> current_;
};

struct SseStream::Impl {
  // (error, end, text): an event's text; with end, the last event (or nothing) and the end.
  using Channel = asio::experimental::concurrent_channel<void(error_code, bool, std::string)>;
  Impl(asio::any_io_executor ex, SseOptions opts)
      : executor(ex), options(std::move(opts)), channel(ex, options.queue_capacity) {}

  asio::any_io_executor executor;
  SseOptions options;
  Channel channel;
  Doorbell bell;
  std::atomic<bool> finished{false};
  std::atomic<bool> gone{false};
  // Connection side only.
  bool ended = false;
  std::optional<asio::steady_timer> keep_alive_timer;
};

SseStream::SseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SseStream::~SseStream() = default;

std::shared_ptr<SseStream> SseStream::create(asio::any_io_executor executor, SseOptions options) {
  return std::make_shared<SseStream>(std::make_unique<Impl>(executor, std::move(options)));
}

// Formats at once; the coroutine frame owns only the text.
asio::awaitable<bool> SseStream::send(const SseEvent& event) { return send_text(format_sse_event(event)); }

asio::awaitable<bool> SseStream::send_text(std::string text) {
  if (impl_->gone || impl_->finished) co_return false;
  error_code ec;
  co_await impl_->channel.async_send(error_code{}, false, std::move(text), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) impl_->bell.ring();
  co_return !ec;
}

bool SseStream::try_send(const SseEvent& event) {
  if (impl_->gone || impl_->finished) return false;
  if (!impl_->channel.try_send(error_code{}, false, format_sse_event(event))) return false;
  impl_->bell.ring();
  return true;
}

bool SseStream::try_send_last(const SseEvent& event) {
  if (impl_->gone || impl_->finished) return false;
  // The event carries the end: the connection takes both at once and writes them together.
  if (!impl_->channel.try_send(error_code{}, true, format_sse_event(event))) return false;
  impl_->finished = true;
  impl_->bell.ring();
  return true;
}

void SseStream::finish() {
  // The flag first: if the end marker finds the queue full, the connection still sees the flag
  // once it has taken the queued events.
  impl_->finished = true;
  impl_->channel.try_send(error_code{}, true, std::string{});
  impl_->bell.ring();
}

bool SseStream::client_gone() const { return impl_->gone; }

void SseStream::close_from_client() {
  impl_->gone = true;
  impl_->channel.close();
  // A connection waiting for the next chunk learns it at once.
  impl_->bell.ring();
}

bool SseStream::idle() const { return !impl_->channel.ready(); }

const SseOptions& SseStream::options() const { return impl_->options; }

SseStream::Ready SseStream::try_next_chunk(std::string& out) {
  Impl& s = *impl_;
  if (s.ended) return Ready::ended;
  if (s.gone) {
    s.ended = true;
    return Ready::ended;
  }
  if (!s.channel.ready()) {
    if (s.finished) {
      s.ended = true;
      return Ready::ended;
    }
    return Ready::none;
  }
  Ready ready = Ready::none;
  s.channel.try_receive([&](error_code ec, bool end, std::string text) {
    if (end) s.ended = true;
    if (ec || text.empty()) {
      s.ended = true;
      ready = Ready::ended;
    } else {
      // A last event comes with the end: it is written, and the next look finds the end.
      out = std::move(text);
      ready = Ready::chunk;
    }
  });
  return ready;
}

asio::awaitable<std::optional<std::string>> SseStream::next_chunk() {
  Impl& s = *impl_;
  for (;;) {
    std::string out;
    switch (try_next_chunk(out)) {
      case Ready::chunk: co_return std::optional<std::string>(std::move(out));
      case Ready::ended: co_return std::nullopt;
      case Ready::none: break;
    }
    if (!s.keep_alive_timer) s.keep_alive_timer.emplace(co_await asio::this_coro::executor);
    if (co_await s.bell.wait(*s.keep_alive_timer, s.options.keep_alive)) continue;
    // The keep-alive time passed: what was queued meanwhile still goes first.
    switch (try_next_chunk(out)) {
      case Ready::chunk: co_return std::optional<std::string>(std::move(out));
      case Ready::ended: co_return std::nullopt;
      case Ready::none: break;
    }
    co_return std::optional<std::string>(":" + s.options.keep_alive_text + "\n\n");
  }
}

Response sse_response(std::shared_ptr<SseStream> stream) {
  Response r;
  r.status = 200;
  r.headers.add("content-type", "text/event-stream");
  r.headers.add("cache-control", "no-cache");
  r.stream = std::move(stream);
  return r;
}

}  // namespace dalu::http
