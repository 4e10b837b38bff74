#include "http/sse.hpp"

#include <atomic>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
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

struct SseStream::Impl {
  using Channel = asio::experimental::concurrent_channel<void(error_code, bool, std::string)>;
  Impl(asio::any_io_executor ex, SseOptions opts)
      : executor(ex), options(std::move(opts)), channel(ex, options.queue_capacity) {}

  asio::any_io_executor executor;
  SseOptions options;
  Channel channel;
  std::atomic<bool> finished{false};
  std::atomic<bool> gone{false};
  bool ended = false;  // connection side only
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
  co_return !ec;
}

bool SseStream::try_send(const SseEvent& event) {
  if (impl_->gone || impl_->finished) return false;
  return impl_->channel.try_send(error_code{}, false, format_sse_event(event));
}

void SseStream::finish() {
  // The flag first: if the end marker finds the queue full, the connection still sees the flag
  // once it has taken the queued events.
  impl_->finished = true;
  impl_->channel.try_send(error_code{}, true, std::string{});
}

bool SseStream::client_gone() const { return impl_->gone; }

void SseStream::close_from_client() {
  impl_->gone = true;
  impl_->channel.close();
}

bool SseStream::idle() const { return !impl_->channel.ready(); }

const SseOptions& SseStream::options() const { return impl_->options; }

SseStream::Ready SseStream::try_next_chunk(std::string& out) {
  Impl& s = *impl_;
  if (s.ended) return Ready::ended;
  if (!s.channel.ready()) {
    if (s.finished) {
      s.ended = true;
      return Ready::ended;
    }
    return Ready::none;
  }
  Ready ready = Ready::none;
  s.channel.try_receive([&](error_code ec, bool end, std::string text) {
    if (ec || end) {
      s.ended = true;
      ready = Ready::ended;
    } else {
      out = std::move(text);
      ready = Ready::chunk;
    }
  });
  return ready;
}

asio::awaitable<std::optional<std::string>> SseStream::next_chunk() {
  Impl& s = *impl_;
  if (s.ended) co_return std::nullopt;
  if (s.finished && !s.channel.ready()) {
    s.ended = true;
    co_return std::nullopt;
  }
  auto take = [&](error_code ec, bool end, std::string text) -> std::optional<std::string> {
    if (ec || end) {
      s.ended = true;
      return std::nullopt;
    }
    return std::optional<std::string>(std::move(text));
  };
  if (s.options.keep_alive.count() <= 0) {
    error_code ec;
    auto [end, text] = co_await s.channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    co_return take(ec, end, std::move(text));
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, s.options.keep_alive);
  auto [order, recv_ec, end, text, timer_ec] =
      co_await asio::experimental::make_parallel_group(s.channel.async_receive(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  // Both may have completed in the same turn: a receive that was not cancelled took its chunk
  // (or saw the channel end) whichever came first, and that is never dropped.
  const bool receive_cancelled =
      recv_ec == asio::experimental::error::channel_cancelled || recv_ec == asio::error::operation_aborted;
  if (order[0] == 0 || !receive_cancelled) co_return take(recv_ec, end, std::move(text));
  if (s.finished && !s.channel.ready()) {
    s.ended = true;
    co_return std::nullopt;
  }
  co_return std::optional<std::string>(":" + s.options.keep_alive_text + "\n\n");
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
