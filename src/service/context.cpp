/*
 * Reads three request headers into a DaluContext and stores it on each request through a
 * middleware, so routes behind it read the record instead of parsing headers again. Each header
 * first passes readable. A malformed number falls back to zero rather than failing the request.
 */
#include "service/context.hpp"

#include "http/text.hpp"

namespace dalu::service {

namespace {

std::optional<std::string_view> readable(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v) return std::nullopt;
  for (char ch : *v) {
    auto c = static_cast<unsigned char>(ch);
    // Tab is the only control byte allowed.
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return v;
}

std::uint64_t parse_u64(std::string_view t) {
  // Any bad input, overflow past UINT64_MAX included, yields 0, the same as an absent header:
  // "+42" gives 42, "4x" gives 0.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return 0;
    std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying that v * 10 + d still fits in 64 bits.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

DaluContext read_dalu_context(const http::Headers& headers) {
  DaluContext ctx;
  if (auto v = readable(headers, "x-dalu-context")) ctx.context = parse_u64(*v);
  if (auto v = readable(headers, "x-dalu-claims")) {
    std::vector<std::string> items;
    std::string_view rest = *v;
    for (;;) {
      // Empty items are kept: "a,,b" gives three items with an empty middle one, and an empty
      // header gives one empty item.
      auto comma = rest.find(',');
      items.emplace_back(http::trim_ows(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    ctx.claims = std::move(items);
  }
  if (auto v = readable(headers, "x-forwarded-prefix")) {
    std::string_view p = *v;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    ctx.forwarded_prefix = std::string(p);
  }
  return ctx;
}

http::Middleware dalu_context_middleware() {
  return [](http::Request& req, const http::Next& next) -> boost::asio::awaitable<http::Response> {
    // Set before next runs, so every inner layer and the route can read it.
    req.set_extension(read_dalu_context(req.headers));
    co_return co_await next(req);
  };
}

}  // namespace dalu::service
