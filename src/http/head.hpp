#pragma once
// The engine's pure steps between the bytes of a request head and the route that answers it:
// the parser's limits, the refusal of a head that cannot be read, and the request model built
// from a parsed head. The connection loop and the fuzz targets share them.
#include <cstddef>
#include <optional>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include "http/message.hpp"

namespace dalu::http {

// Largest request head read (request line and fields).
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets a fresh parser's limits: the head's size, and no body limit yet (the chosen route's limit
// is set once the head is in).
void limit_head(RequestParser& parser);

// The status answered to a head the parser refused (431 for one too large, 400 otherwise), or
// nothing for errors that are not the parser's (the connection then closes without an answer).
std::optional<unsigned> head_refusal_status(const boost::system::error_code& ec);

// The request model of a parsed head: method, raw target split at the first '?' into path and
// query, version and the fields in arrival order.
Request request_from_head(const boost::beast::http::request_header<>& head, Listener which);

}  // namespace dalu::http
