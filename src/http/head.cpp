/*
 * Holds the request-head steps: limit_head prepares a parser, head_refusal_status turns its errors
 * into a status, and request_from_head copies a parsed head into the Request model.
 */
#include "http/head.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <boost/beast/http/error.hpp>

namespace dalu::http {

namespace bhttp = boost::beast::http;

void limit_head(RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  // The body limit stays at the maximum until the router has picked a route and applied that
  // route's limit.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

std::optional<unsigned> head_refusal_status(const boost::system::error_code& ec) {
  // Any Beast HTTP parser error is recognized by sharing bad_method's category; other categories,
  // such as socket errors, give nullopt.
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return std::nullopt;
  return ec == bhttp::error::header_limit ? 431u : 400u;
}

Request request_from_head(const bhttp::request_header<>& head, Listener which) {
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  // "/api/activity?x=1" gives path "/api/activity" and query "x=1". Without '?', substr(0, npos)
  // keeps the whole target as the path, and the query stays empty.
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.version = head.version();
  for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.listener = which;
  return req;
}

}  // namespace dalu::http
