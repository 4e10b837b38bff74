#include "service/stream.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser/base64.hpp"
#include "browser/pool.hpp"
#include "http/sse.hpp"
#include "service/views.hpp"

namespace dalu::service {

namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;

constexpr std::string_view kQueryRefused = "Failed to deserialize query string: ";

// Captures one frame per tick and hands it to the connection until the browser or the page is
// gone, a capture fails or the client leaves. Ticks are not skipped: a capture (or a slow reader)
// that holds the loop past one makes the due ticks complete at once afterwards.
asio::awaitable<void> produce_frames(std::shared_ptr<http::SseStream> stream, std::shared_ptr<browser::BrowserPool> pool,
                                     std::string browser_id, std::string page_id, std::chrono::milliseconds period) {
  struct EndStream {
    http::SseStream& stream;
    ~EndStream() { stream.finish(); }
  } end{*stream};

  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    ticker.expires_at(due);
    boost::system::error_code ec;
    co_await ticker.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    due += period;
    if (stream->client_gone()) co_return;

    http::SseEvent frame;
    {
      // Held for this capture only.
      auto instance = pool->get_browser(browser_id);
      if (!instance) co_return;
      auto page = instance->get_page(page_id);
      if (!page) co_return;
      auto shot = co_await page->screenshot_base64(false);
      if (!shot || !browser::base64_valid(*shot)) co_return;
      frame.data = std::move(*shot);
    }
    if (!co_await stream->send(frame)) co_return;
  }
}

asio::awaitable<Response> api_stream_page(front::AppState state, StreamOptions options, Request& request) {
  auto browser_id = path_param_text(request, "browser_id");
  if (!browser_id) co_return std::move(browser_id).error();
  auto page_id = path_param_text(request, "page_id");
  if (!page_id) co_return std::move(page_id).error();
  auto params = read_stream_params(request.query);
  if (!params) co_return http::text_response(400, std::string(kQueryRefused) + params.error());

  http::SseOptions sse;
  sse.keep_alive = options.keep_alive;
  sse.keep_alive_text = " ping";
  // One frame waits at most: a slow reader slows the captures instead of queueing frames.
  sse.queue_capacity = 1;
  auto stream = http::SseStream::create(request.executor, std::move(sse));
  if (request.method != "HEAD") {
    asio::co_spawn(request.executor,
                   produce_frames(stream, state.pool, std::move(*browser_id), std::move(*page_id),
                                  frame_period(params->fps)),
                   asio::detached);
  }
  co_return http::sse_response(std::move(stream));
}

}  // namespace

void add_stream_route(http::Router& router, const front::AppState& state, StreamOptions options) {
  router.get("/api/sessions/{browser_id}/pages/{page_id}/stream",
             [state, options](Request& request) { return api_stream_page(state, options, request); });
}

}  // namespace dalu::service
