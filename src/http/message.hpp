#pragma once
// The request and response model every route handler sees. Plain data: no Beast types here, so
// subsystems that mount routes (mcp, rpc, service) stay light to compile.
#include <any>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "http/cancel.hpp"
#include "http/text.hpp"

namespace dalu::http {

class SseStream;

// Which listener a request came in on.
enum class Listener { unix_socket, tcp };

// Header fields in arrival order. Names compare ASCII case-insensitively; values are the raw bytes
// the client sent (no trimming beyond what HTTP itself strips, no decoding).
class Headers {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string value);
  void erase(std::string_view name);

  // The first value of `name`, or nullopt when the field is absent.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

namespace detail {
struct RouteEntry;
}

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the raw request-target, e.g. "/api/activity?x=1"
  std::string path;    // the target up to '?' (not percent-decoded)
  std::string query;   // the text after the first '?', without it; empty when none
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::string body;
  Listener listener = Listener::tcp;

  // Path parameters of the matched route, e.g. {"browser_id", "..."} for "/api/activity/{browser_id}".
  std::map<std::string, std::string, std::less<>> params;
  // For requests served by a prefix mount: the path with the prefix removed ("/mcp/x" -> "/x";
  // "/mcp" and "/mcp/" -> "/"). Equal to `path` for plain routes.
  std::string mount_path;

  // Executor of the connection: handlers that start work of their own (streams) spawn it here.
  boost::asio::any_io_executor executor;
  // Cancelled when the client closes its connection before its answer is complete. The engine
  // cancels the handler's call then; work a handler starts of its own can watch this.
  CancellationToken client_left;

  // Per-request values keyed by their type, set by middleware for handlers further in.
  template <class T>
  void set_extension(T value) {
    extensions_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  const T* extension() const {
    auto it = extensions_.find(std::type_index(typeid(T)));
    return it == extensions_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  std::optional<std::string_view> param(std::string_view name) const {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return std::string_view(it->second);
  }

  // Engine internals: the route chosen after the header was read, and whether the body went
  // over that route's limit (the route's too-large answer is then sent instead of its handler's).
  const detail::RouteEntry* route = nullptr;
  bool body_too_large = false;
  std::optional<std::string> body_unreadable;  // why the body could not be read (bad chunking ...)
  bool resolved = false;

 private:
  std::map<std::type_index, std::any> extensions_;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // Set for a server-sent-event response: the head is written at once and the body is taken from
  // the stream until its producer ends it or the client goes away. `body` is ignored then.
  std::shared_ptr<SseStream> stream;
  // Close the connection after this response.
  bool close = false;
};

// Plain helpers for building answers.
Response empty_response(unsigned status);
Response text_response(unsigned status, std::string body, std::string content_type = "text/plain; charset=utf-8");

}  // namespace dalu::http
