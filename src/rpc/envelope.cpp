/*
 * Reads a JSON-RPC request from a POST body and writes responses and refusals as HttpAnswer
 * values. accept_request checks the Content-Type media type first, then the body size;
 * read_request then parses under a depth policy and dispatches on the top-level type. An object is
 * read by member name, and an array is read by position as jsonrpc, method, id, params. Syntax and
 * depth faults become 400 text answers and shape faults become 422 answers, each with a line and
 * column computed from byte offsets into the body. The id is kept as compact text of the client's
 * own JSON, and to_wire splices it unchanged into a hand-built response string.
 */
#include "rpc/envelope.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/text.hpp"
#include "jsonread/dump.hpp"
#include "jsonread/layout.hpp"
#include "jsonread/reader.hpp"

namespace dalu::rpc {

using nlohmann::json;

namespace {

constexpr std::string_view kParsePrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kShapePrefix = "Failed to deserialize the JSON body into the target type: ";

// Nesting is checked over the whole body before anything is built, so a hostile document is
// refused as too deep even where it also has a syntax fault. Member names given twice are
// refused by the record reader below (in member order, with the other shape faults). "-0" is a
// floating-point number, as at /mcp, so no integer parameter takes it.
constexpr jsonread::Policy kBodyPolicy{.max_depth = kMaxJsonDepth,
                                       .depth_check = jsonread::DepthCheck::before_reading,
                                       .negative_zero_as_float = true};

// ---- media type -------------------------------------------------------------------------------

bool is_tchar(char c) {
  // The token characters of the HTTP grammar: letters, digits and the listed symbols.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

bool is_quoted_string(std::string_view s) {
  // The value must open and close with a quote; inside, a backslash skips the next character and a
  // bare quote means the string ended early.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == '\\') {
      // A backslash whose escaped character would be the closing quote leaves the string
      // unterminated.
      if (i + 2 >= s.size()) return false;
      ++i;
    } else if (s[i] == '"') {
      return false;
    }
  }
  return true;
}

// Splits "a; b=c; d" at semicolons outside quoted strings.
std::vector<std::string_view> split_params(std::string_view s) {
  // A backslash inside quotes skips the next character, so an escaped quote does not toggle
  // `quoted`. For example, `a; b="x;y"; c` splits into three parts.
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part is always pushed, so even empty input yields one part and callers may read
  // parts.front().
  parts.push_back(s.substr(start));
  return parts;
}

// ---- positions in the body ----------------------------------------------------------------------

std::string at(std::string_view text, std::size_t offset) {
  auto lc = jsonread::line_column(text, offset);
  return fmt::format(" at line {} column {}", lc.line, lc.column);
}

// The reader's description of a syntax fault without the library's tag, with its line and column.
std::string syntax_fault(std::string_view body, const jsonread::Failure& why) {
  std::string message = why.text;
  // Drop the library's "[json.exception.parse_error.101] " tag; keep its words.
  if (!message.empty() && message.front() == '[') {
    auto close = message.find("] ");
    if (close != std::string::npos) message.erase(0, close + 2);
  }
  if (message.empty()) return "syntax error";
  // Range faults ("number overflow parsing '1E400'") come without a position.
  if (message.find(" line ") == std::string::npos) message += at(body, why.offset);
  return message;
}

HttpAnswer text(unsigned status, std::string body) {
  return HttpAnswer{status, std::string(kTextContentType), std::move(body)};
}

HttpAnswer shape_fault(std::string detail) { return text(422, std::string(kShapePrefix) + detail); }

// ---- record reading ----------------------------------------------------------------------------

constexpr std::array<std::string_view, 4> kMembers = {"jsonrpc", "method", "id", "params"};

std::optional<std::string> id_from_span(std::string_view body, const jsonread::Member& item) {
  // Compacting the client's own span keeps the id's spelling, so 1.0 stays "1.0" and a 30-digit
  // number is not rounded.
  std::string raw = jsonread::compact(body.substr(item.value_begin, item.value_end - item.value_begin));
  if (raw == "null") return std::nullopt;
  return raw;
}

std::optional<json> params_from(json&& value) {
  if (value.is_null()) return std::nullopt;
  return std::move(value);
}

// A parsed document cannot show repeated member names, so the raw body is scanned for members to
// detect duplicates and to find the positions used in messages.
std::variant<JsonRpcRequest, HttpAnswer> from_object(std::string_view body, json& doc) {
  JsonRpcRequest request;
  // Each slot points at the member that gave jsonrpc, method, id or params, in kMembers order, and
  // stays null if that member is absent.
  std::array<const jsonread::Member*, kMembers.size()> seen{};
  auto items = jsonread::top_level_members(body);
  std::unordered_set<std::string_view> names;
  for (const jsonread::Member& item : items) {
    // Any member name given twice is refused, also one the record does not know.
    if (!names.insert(item.key).second) {
      return shape_fault(fmt::format("duplicate field `{}`{}", item.key, at(body, item.key_at)));
    }
    auto it = std::find(kMembers.begin(), kMembers.end(), item.key);
    if (it == kMembers.end()) continue;  // other members are skipped, whatever they hold
    auto index = static_cast<std::size_t>(it - kMembers.begin());
    seen[index] = &item;
    // Only jsonrpc and method (indices 0 and 1) must be strings; id and params may hold any JSON
    // type.
    if (index <= 1) {
      const json& v = doc[item.key];
      if (!v.is_string()) {
        return shape_fault(fmt::format("invalid type: {}, expected a string for `{}`{}", v.type_name(), item.key,
                                       at(body, item.value_begin)));
      }
    }
  }
  // `end` is one past the top-level value, so end - 1 is the closing brace, where a missing field
  // is reported.
  const std::size_t end = jsonread::value_end(body, jsonread::skip_space(body, 0));
  for (std::size_t i = 0; i < 2; ++i) {
    if (!seen[i]) return shape_fault(fmt::format("missing field `{}`{}", kMembers[i], at(body, end - 1)));
  }
  // Safe to read as strings, because both were found above and their types were checked.
  request.jsonrpc = doc["jsonrpc"].get<std::string>();
  request.method = doc["method"].get<std::string>();
  if (seen[2]) request.id = id_from_span(body, *seen[2]);
  if (seen[3]) request.params = params_from(std::move(doc["params"]));
  return request;
}

std::variant<JsonRpcRequest, HttpAnswer> from_array(std::string_view body, json& doc) {
  auto items = jsonread::top_level_members(body);
  // Element types are checked before the length, so ["2.0", 5] reports the type of element 1
  // rather than the short length.
  for (std::size_t i = 0; i < 2 && i < doc.size(); ++i) {
    if (!doc[i].is_string()) {
      return shape_fault(fmt::format("invalid type: {}, expected a string for `{}` (element {}){}", doc[i].type_name(),
                                     kMembers[i], i, at(body, items[i].value_begin)));
    }
  }
  // Exactly four elements are required. Too few is reported at the closing bracket; too many is
  // reported at the fifth element.
  if (doc.size() != kMembers.size()) {
    std::size_t where = doc.size() < kMembers.size() ? jsonread::value_end(body, jsonread::skip_space(body, 0)) - 1
                                                     : items[kMembers.size()].value_begin;
    return shape_fault(fmt::format("invalid length {}, expected an array of 4 elements (jsonrpc, method, id, params){}",
                                   doc.size(), at(body, where)));
  }
  JsonRpcRequest request;
  request.jsonrpc = doc[0].get<std::string>();
  request.method = doc[1].get<std::string>();
  // A JSON null id at position 2 becomes "no id", the same as in the object form.
  request.id = id_from_span(body, items[2]);
  request.params = params_from(std::move(doc[3]));
  return request;
}

}  // namespace

std::optional<std::string> id_text(const json& id) {
  // A null id means no id; any other value becomes its compact JSON text.
  if (id.is_null()) return std::nullopt;
  return jsonread::dump_lossy(id);
}

JsonRpcResponse JsonRpcResponse::ok(std::optional<std::string> id, json result) {
  JsonRpcResponse r;
  r.result = std::move(result);
  r.id = std::move(id);
  return r;
}

JsonRpcResponse JsonRpcResponse::err(std::optional<std::string> id, std::int64_t code, std::string message) {
  JsonRpcResponse r;
  r.error = JsonRpcErrorObject{code, std::move(message)};
  r.id = std::move(id);
  return r;
}

// The error branch wins if both result and error are set, and a missing result is written as null.
// For example, err("7", -32601, "x") gives
// {"jsonrpc":"2.0","error":{"code":-32601,"message":"x"},"id":7}.
std::string JsonRpcResponse::to_wire() const {
  std::string out = R"({"jsonrpc":"2.0",)";
  if (error) {
    out += R"("error":{"code":)";
    out += std::to_string(error->code);
    out += R"(,"message":)";
    out += jsonread::dump_lossy(json(error->message));
    out += '}';
  } else {
    out += R"("result":)";
    out += result ? jsonread::dump_lossy(*result) : std::string("null");
  }
  out += R"(,"id":)";
  // The id is already JSON text, so it is inserted without quoting.
  out += id ? *id : std::string("null");
  out += '}';
  return out;
}

bool is_json_content_type(std::string_view value) {
  // Any byte other than space, tab or visible ASCII rejects the whole header before any parsing is
  // done.
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == ' ' || u == '\t' || (u >= 0x21 && u <= 0x7e))) return false;
  }
  auto parts = split_params(http::trim_ows(value));
  std::string_view essence = http::trim_ows(parts.front());
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  // Empty parameters, such as the one left by a trailing ";", are allowed; every other parameter
  // must be token=token or token=quoted-string.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view param = http::trim_ows(parts[i]);
    if (param.empty()) continue;
    auto eq = param.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view name = param.substr(0, eq);
    std::string_view val = param.substr(eq + 1);
    if (!is_token(name) || !(is_token(val) || is_quoted_string(val))) return false;
  }
  if (!http::iequals(type, "application")) return false;
  if (http::iequals(subtype, "json")) return true;
  // The subtype must be longer than "+json", so "vnd.api+json" passes and a bare "+json" does not.
  return subtype.size() > 5 && http::iequals(subtype.substr(subtype.size() - 5), "+json");
}

HttpAnswer refuse_content_type() { return text(415, "Expected request with `Content-Type: application/json`"); }

HttpAnswer refuse_body_too_large() { return text(413, "Failed to buffer the request body: length limit exceeded"); }

HttpAnswer refuse_unreadable_body(std::string_view why) {
  return text(400, "Failed to buffer the request body: " + std::string(why));
}

std::variant<JsonRpcRequest, HttpAnswer> read_request(std::string_view body) {
  // A leading UTF-8 byte order mark is allowed and ignored; positions count from after it.
  body = jsonread::strip_bom(body);
  jsonread::Failure why;
  auto read = jsonread::read(body, kBodyPolicy, &why);
  if (!read) {
    // A depth fault gets its own message; the policy checks depth before reading, so this fault is
    // reported even when the body also has a syntax error.
    if (why.fault == jsonread::Fault::too_deep) {
      return text(400, std::string(kParsePrefix) + "recursion limit exceeded" + at(body, why.offset));
    }
    return text(400, std::string(kParsePrefix) + syntax_fault(body, why));
  }
  json& doc = *read;
  if (doc.is_object()) return from_object(body, doc);
  if (doc.is_array()) return from_array(body, doc);
  // A top-level scalar such as 42 or "x" is refused as a shape fault, reported at its first
  // non-space byte.
  return shape_fault(fmt::format("invalid type: {}, expected a request object or an array of 4 elements{}",
                                 doc.type_name(), at(body, jsonread::skip_space(body, 0))));
}

std::variant<JsonRpcRequest, HttpAnswer> accept_request(std::optional<std::string_view> content_type,
                                                       std::string_view body) {
  // The header is checked before the size, so an oversized body with the wrong content type gets
  // 415, not 413.
  if (!content_type || !is_json_content_type(*content_type)) return refuse_content_type();
  if (body.size() > kMaxRequestBody) return refuse_body_too_large();
  return read_request(body);
}

HttpAnswer json_answer(const json& value) {
  // Any exception raised while writing the value becomes a 500 text answer carrying the
  // exception's message.
  try {
    return HttpAnswer{200, std::string(kJsonContentType), jsonread::dump_lossy(value)};
  } catch (const std::exception& e) {
    return text(500, e.what());
  }
}

HttpAnswer rpc_answer(const JsonRpcResponse& response) {
  return HttpAnswer{200, std::string(kJsonContentType), response.to_wire()};
}

}  // namespace dalu::rpc
