// What the engine does with a request head before a handler runs: Beast's parser under the
// engine's limits (fed in chunks of any size), the request model, the router's choice of route
// and body limit, and the layers (local-origin guard, CORS) in front of the routes.
// Input: the first byte picks the listener (bit 0) and seeds the chunk sizes; the rest is what
// the client sends.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>

#include "check.hpp"
#include "http/head.hpp"
#include "http/layers.hpp"
#include "http/router.hpp"

namespace {

using namespace dalu::http;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t kRpcBodyLimit = 2 * 1024 * 1024;

// The service's route table with handlers that only name their route; layers as the service
// adds them (a pass-through stands for its context layer).
const Router& app() {
  static const Router router = [] {
    Router r;
    auto named = [](std::string name) {
      return [name](Request&) -> boost::asio::awaitable<Response> { co_return text_response(200, name); };
    };
    for (const char* path : {"/health", "/.well-known/daluservice.json", "/.well-known/oauth-authorization-server",
                             "/openrpc.json", "/mcp/openrpc", "/api/sessions", "/api/activity",
                             "/api/activity/{browser_id}", "/api/sessions/{browser_id}/pages/{page_id}/stream"}) {
      r.get(path, named(path));
    }
    RouteOptions rpc;
    rpc.body_limit = kRpcBodyLimit;
    r.post("/rpc", named("/rpc"), std::move(rpc));
    r.mount("/mcp", named("/mcp"));
    r.layer([](Request& req, const Next& next) -> boost::asio::awaitable<Response> { co_return co_await next(req); });
    r.layer(cors_layer());
    r.layer(local_origin_guard());
    return r;
  }();
  return router;
}

struct Outcome {
  error_code ec;       // the parser's refusal, if any
  bool done = false;   // the head is complete
};

// Feeds the parser like the connection loop reads: bytes it did not take wait for more.
Outcome parse_head(RequestParser& parser, std::string_view bytes, std::uint32_t seed, bool whole) {
  Outcome out;
  std::string pending;
  std::size_t off = 0;
  while (!parser.is_header_done()) {
    if (off == bytes.size() && pending.empty()) break;
    std::size_t n = bytes.size() - off;
    if (!whole) {
      seed = seed * 1103515245u + 12345u;
      n = std::min<std::size_t>(1 + (seed >> 16) % 97, n);
    }
    pending.append(bytes.substr(off, n));
    off += n;
    error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    pending.erase(0, used);
    if (ec == bhttp::error::need_more) {
      if (off == bytes.size()) break;
      continue;
    }
    if (ec) {
      out.ec = ec;
      return out;
    }
  }
  out.done = parser.is_header_done();
  return out;
}

bool same_head(const bhttp::request_header<>& a, const bhttp::request_header<>& b) {
  if (a.method_string() != b.method_string() || a.target() != b.target() || a.version() != b.version()) return false;
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j) {
    if (i->name_string() != j->name_string() || i->value() != j->value()) return false;
  }
  return i == a.end() && j == b.end();
}

Response run(Request& req) {
  boost::asio::io_context io;
  std::optional<Response> res;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { res = co_await app().dispatch(req); }, boost::asio::detached);
  io.run();
  FUZZ_CHECK(res.has_value());
  return std::move(*res);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Listener which = (data[0] & 1) ? Listener::unix_socket : Listener::tcp;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  RequestParser parser;
  limit_head(parser);
  const Outcome outcome = parse_head(parser, bytes, data[0], true);
  // A head reads the same however the bytes arrive. (Beast may refuse a broken request line
  // before its end has arrived, so a refusal can come sooner or later: only a head that is
  // complete and sound must be so in every chunking.)
  RequestParser chunked;
  limit_head(chunked);
  const Outcome again = parse_head(chunked, bytes, data[0], false);
  FUZZ_CHECK(outcome.done == again.done);
  if (again.ec) FUZZ_CHECK(head_refusal_status(again.ec).has_value());
  if (outcome.ec) {
    auto status = head_refusal_status(outcome.ec);
    FUZZ_CHECK(status && (*status == 400 || *status == 431));
    return 0;
  }
  if (!outcome.done) return 0;
  FUZZ_CHECK(same_head(parser.get(), chunked.get()));

  Request req = request_from_head(parser.get(), which);
  FUZZ_CHECK(req.path + (req.target.find('?') != std::string::npos ? "?" + req.query : "") == req.target);
  FUZZ_CHECK(req.path.find('?') == std::string::npos);
  FUZZ_CHECK(!req.method.empty());
  app().resolve(req);
  FUZZ_CHECK(req.resolved);
  // Resolving is a function of the head.
  Request twice = request_from_head(parser.get(), which);
  app().resolve(twice);
  FUZZ_CHECK(twice.route == req.route && twice.params == req.params && twice.mount_path == req.mount_path);
  for (const auto& [name, value] : req.params) FUZZ_CHECK(!value.empty() && value.find('/') == std::string::npos);
  // A mount hands its handler a path below it (an unrouted target may be anything, even empty).
  if (req.route && req.route->is_mount) FUZZ_CHECK(req.mount_path.starts_with('/'));

  const std::size_t limit = app().body_limit(req);
  FUZZ_CHECK(limit == kDefaultBodyLimit || limit == kRpcBodyLimit);
  auto length = parser.content_length();
  if (length && *length > limit) req.body_too_large = true;

  const auto host = req.headers.get("host");
  const auto origin = req.headers.get("origin");
  const bool refused = (which == Listener::tcp && host && !is_loopback_host(*host)) ||
                       (origin && !is_loopback_origin(*origin));
  Response res = run(req);
  if (refused) {
    FUZZ_CHECK(res.status == 403);
    FUZZ_CHECK(res.body.empty());
    return 0;
  }
  FUZZ_CHECK(res.status != 403);
  FUZZ_CHECK(res.headers.get("access-control-allow-origin") == std::optional<std::string_view>("*"));
  if (req.method == "OPTIONS") {
    FUZZ_CHECK(res.status == 200 && res.body.empty());
    return 0;
  }
  if (!req.route) {
    FUZZ_CHECK(res.status == 404 || res.status == 405);
    if (res.status == 405) FUZZ_CHECK(res.headers.contains("allow"));
  } else if (req.body_too_large) {
    FUZZ_CHECK(res.status == 413 && res.close);
  } else {
    FUZZ_CHECK(res.status == 200);
  }
  return 0;
}
