#include "mcp/transport.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>

#include "events/events.hpp"
#include "http/json.hpp"
#include "http/sse.hpp"
#include "http/text.hpp"
#include "mcp/json_text.hpp"
#include "mcp/jsonrpc.hpp"

namespace dalu::mcp {
namespace {

constexpr const char* kEventTarget = "dalu_browser::mcp";
// Transport-level refusals that JSON-RPC has no code of its own for.
constexpr int kServerError = -32000;

// The media type of a header element without its parameters, and whether it carries q=0.
struct MediaRange {
  std::string_view type;
  bool refused = false;
};

MediaRange media_range(std::string_view element) {
  MediaRange r;
  const auto semi = element.find(';');
  r.type = http::trim_ows(element.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : element.substr(semi + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    std::string_view param = http::trim_ows(rest.substr(0, next));
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      std::string_view q = param.substr(2);
      r.refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
    }
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
  }
  return r;
}

// Whether the Accept header admits `type` ("application/json"): exactly, by "application/*" or "*/*".
bool accepts(const http::Headers& headers, std::string_view type) {
  const std::string_view major = type.substr(0, type.find('/'));
  for (std::string_view value : headers.get_all("accept")) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      const MediaRange r = media_range(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      if (r.refused) continue;
      if (http::iequals(r.type, type) || r.type == "*/*") return true;
      if (r.type.size() == major.size() + 2 && http::iequals(r.type.substr(0, major.size()), major) &&
          r.type.substr(major.size()) == "/*") {
        return true;
      }
    }
  }
  return false;
}

bool is_json_content(const http::Headers& headers) {
  auto value = headers.get("content-type");
  if (!value) return false;
  return http::iequals(http::trim_ows(value->substr(0, value->find(';'))), "application/json");
}

http::Response error_response(unsigned status, int code, std::string_view message) {
  return http::json_text_response(status, error_envelope(nullptr, code, message));
}

http::Response method_not_allowed() {
  http::Response r = error_response(405, kServerError, "Method not allowed.");
  r.headers.set("allow", "POST");
  return r;
}

// The cancellation of one request's call: emitted when its client leaves. Shared by the call and
// the client's token, on the connection's strand, where both run.
struct CallCancel {
  boost::asio::cancellation_signal signal;
  void emit() { signal.emit(boost::asio::cancellation_type::terminal); }
};

// Runs one request on a fresh handler and sends its response as the stream's one event. A client
// that leaves cancels the call: its cancellation state reads cancelled (the waits that could last
// long end at their next look); no operation in progress is cut short and nothing throws.
boost::asio::awaitable<void> serve_request(std::shared_ptr<http::SseStream> stream, HandlerFactory factory,
                                           JsonRpcRequest request, http::CancellationToken cancellation,
                                           http::CancellationToken client_left, std::shared_ptr<CallCancel> cancel) {
  co_await boost::asio::this_coro::reset_cancellation_state(
      boost::asio::enable_terminal_cancellation(),
      [](boost::asio::cancellation_type_t) { return boost::asio::cancellation_type::none; });
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  const auto left_id = client_left.on_cancel([cancel] { cancel->emit(); });
  const auto cancel_id = cancellation.on_cancel([weak = std::weak_ptr<http::SseStream>(stream)] {
    if (auto s = weak.lock()) s->finish();
  });
  std::string answer;
  try {
    auto handler = factory();
    answer = co_await answer_request(*handler, request);
  } catch (const std::exception& e) {
    DALU_EVENT_ERROR(kEventTarget, "MCP request {} failed: {}", request.method, e.what());
    answer = error_envelope(request.id, kInternalError, e.what());
  }
  cancellation.remove(cancel_id);
  client_left.remove(left_id);
  if (!cancellation.is_cancelled()) {
    http::SseEvent event;
    event.event = "message";
    event.data = std::move(answer);
    // The answer and the end of the stream are queued together, so they leave in one write.
    if (!stream->try_send_last(event) && !stream->client_gone()) co_await stream->send(std::move(event));
  }
  stream->finish();
}

}  // namespace

StreamableHttpTransport::StreamableHttpTransport(HandlerFactory factory, TransportConfig config)
    : factory_(std::move(factory)), config_(std::move(config)) {}

boost::asio::awaitable<http::Response> StreamableHttpTransport::handle(http::Request& request) const {
  if (request.method != "POST") co_return method_not_allowed();
  if (!accepts(request.headers, "application/json") || !accepts(request.headers, "text/event-stream")) {
    co_return error_response(406, kServerError,
                             "Not Acceptable: Client must accept both application/json and text/event-stream");
  }
  if (!is_json_content(request.headers)) {
    co_return error_response(415, kServerError, "Unsupported Media Type: Content-Type must be application/json");
  }
  std::string parse_error;
  auto body = parse_json(request.body, &parse_error);
  if (!body) co_return error_response(400, kParseError, "Parse error: " + parse_error);
  if (body->is_array()) co_return error_response(400, kInvalidRequest, "Invalid Request: batches are not supported");
  Message message = classify_message(std::move(*body));
  switch (message.kind) {
    case MessageKind::invalid:
      co_return error_response(400, kInvalidRequest, "Invalid Request: " + message.error);
    case MessageKind::notification:
    case MessageKind::response:
      co_return http::empty_response(202);
    case MessageKind::request:
      break;
  }
  if (config_.cancellation.is_cancelled()) {
    co_return error_response(503, kServerError, "Service Unavailable: the server is shutting down");
  }
  http::SseOptions options;
  options.keep_alive = config_.keep_alive;
  auto stream = http::SseStream::create(request.executor, options);
  auto cancel = std::make_shared<CallCancel>();
  boost::asio::co_spawn(request.executor,
                        serve_request(stream, factory_, std::move(message.request), config_.cancellation,
                                      request.client_left, cancel),
                        // The completion keeps the signal its slot belongs to.
                        boost::asio::bind_cancellation_slot(cancel->signal.slot(), [cancel](std::exception_ptr) {}));
  // No yield here: an answer made without waiting is already queued; one that waits resumes the
  // connection itself when it is queued (see SseStream), and either leaves in one write.
  co_return http::sse_response(std::move(stream));
}

void mount_transport(http::Router& router, std::shared_ptr<const StreamableHttpTransport> transport) {
  http::RouteOptions options;
  options.too_large = [](const http::Request&) { return error_response(413, kServerError, "Payload Too Large"); };
  router.mount(
      "/mcp", [transport](http::Request& request) { return transport->handle(request); }, std::move(options));
}

}  // namespace dalu::mcp
