#pragma once
// Server-sent-event responses. A handler creates a stream, returns `sse_response(stream)` at once
// and feeds events from a task of its own (co_spawn on request.executor):
//
//   auto stream = http::SseStream::create(req.executor, {.keep_alive = std::chrono::seconds(15)});
//   co_spawn(req.executor, produce(stream), detached);   // produce: co_await stream->send(ev); ...
//   co_return http::sse_response(stream);
//
// The connection writes each event as it arrives and a keep-alive comment whenever nothing was
// sent for the keep-alive interval. `finish()` ends the response after the queued events; when
// the client goes away, `send` answers false and `client_gone()` turns true so the producer can stop.
// Destroying the last reference held by the producer without finishing also ends the response.
// With g++ 12, pass a named SseEvent to `co_await stream->send(ev)`: a braced temporary inside a
// co_await expression is destroyed twice by that compiler.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace dalu::http {

struct SseEvent {
  std::string data;                // split into one "data:" line per line
  std::string event;               // "event:" line when not empty
  std::string id;                  // "id:" line when not empty
  std::optional<unsigned> retry;   // "retry:" line when present (milliseconds)
};

// The wire form of one event, ending with the blank line.
std::string format_sse_event(const SseEvent& event);

struct SseOptions {
  std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
  std::string keep_alive_text;     // the comment written as ":" + text + "\n\n"
  std::size_t queue_capacity = 16; // events waiting to be written before `send` waits
};

class SseStream {
 public:
  static std::shared_ptr<SseStream> create(boost::asio::any_io_executor executor, SseOptions options = {});
  ~SseStream();
  SseStream(const SseStream&) = delete;
  SseStream& operator=(const SseStream&) = delete;

  // Producer side; callable from any thread.
  // Waits for room; false once the client is gone. The event is formatted before this returns.
  boost::asio::awaitable<bool> send(const SseEvent& event);
  bool try_send(const SseEvent& event);  // false when full or the client is gone
  // The event and the end together (one write on the wire); false, with nothing sent, when the
  // queue is full or the client is gone.
  bool try_send_last(const SseEvent& event);
  void finish();                                      // no more events
  bool client_gone() const;

  // Connection side (the engine): the next chunk to write, keep-alive comments included;
  // nullopt when the producer has finished or the client is gone. `close_from_client` marks the
  // client gone (and ends a wait for the next chunk).
  boost::asio::awaitable<std::optional<std::string>> next_chunk();
  // The same without waiting: `Ready::chunk` with `out` filled when a chunk is queued now,
  // `Ready::ended` when the stream is over, `Ready::none` when nothing is queued yet.
  enum class Ready { none, chunk, ended };
  Ready try_next_chunk(std::string& out);
  void close_from_client();
  bool idle() const;  // nothing queued
  const SseOptions& options() const;

  struct Impl;
  explicit SseStream(std::unique_ptr<Impl> impl);

 private:
  boost::asio::awaitable<bool> send_text(std::string text);
  std::unique_ptr<Impl> impl_;
};

// 200 with "content-type: text/event-stream" and "cache-control: no-cache", body from `stream`.
Response sse_response(std::shared_ptr<SseStream> stream);

}  // namespace dalu::http
