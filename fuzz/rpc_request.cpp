// The JSON-RPC endpoint's reading of a request: content type, body reader, envelope, and the
// parameter readers the methods use.
// Input: the first byte picks the entry (0: the body reader alone; 1: a JSON content type;
// 2: no content type; 3: the content type is the text up to the first '\n'); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "rpc/envelope.hpp"
#include "rpc/params.hpp"

namespace {

using namespace dalu::rpc;
using nlohmann::json;

bool dumps_strictly(const json& value) {
  try {
    (void)value.dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

void check_params(const std::optional<json>& params) {
  std::vector<std::string> names = {"browser_id", "page_id", "url", "timeout", "x", "width", ""};
  if (params && params->is_object()) {
    for (const auto& [key, value] : params->items()) {
      if (names.size() > 24) break;
      names.push_back(key);
    }
  }
  for (const auto& name : names) {
    const auto s = text_param(params, name);
    const auto b = bool_param(params, name);
    const auto u32 = u32_param(params, name);
    const auto u64 = u64_param(params, name);
    const auto f64 = number_param(params, name);
    // A member has one JSON kind.
    FUZZ_CHECK(int(s.has_value()) + int(b.has_value()) + int(f64.has_value()) <= 1);
    FUZZ_CHECK(u32.has_value() == u64.has_value());
    if (u64) {
      FUZZ_CHECK(*u32 == static_cast<std::uint32_t>(*u64));
      FUZZ_CHECK(f64.has_value());
    }
    if (s || b || f64) FUZZ_CHECK(params && params->is_object() && params->contains(name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 4;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::variant<JsonRpcRequest, HttpAnswer> read;
  switch (mode) {
    case 0: read = read_request(body); break;
    case 1: read = accept_request("application/json", body); break;
    case 2: read = accept_request(std::nullopt, body); break;
    default: {
      auto nl = body.find('\n');
      std::string_view type = body.substr(0, nl);
      body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
      read = accept_request(type, body);
      if (!is_json_content_type(type)) FUZZ_CHECK(std::holds_alternative<HttpAnswer>(read));
    }
  }

  if (const auto* answer = std::get_if<HttpAnswer>(&read)) {
    FUZZ_CHECK(answer->status == 400 || answer->status == 413 || answer->status == 415 || answer->status == 422);
    if (mode == 0) FUZZ_CHECK(answer->status == 400 || answer->status == 422);
    if (mode == 2) FUZZ_CHECK(answer->status == 415);
    FUZZ_CHECK(answer->content_type == kTextContentType);
    FUZZ_CHECK(!answer->body.empty());
    return 0;
  }
  FUZZ_CHECK(mode != 2);
  const JsonRpcRequest& request = std::get<JsonRpcRequest>(read);

  // Only a document the JSON reader takes yields a request.
  std::string_view text = body;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  json doc = json::parse(text, nullptr, false);
  FUZZ_CHECK(!doc.is_discarded());
  FUZZ_CHECK(doc.is_object() || doc.is_array());
  FUZZ_CHECK(dumps_strictly(json(request.method)) && dumps_strictly(json(request.jsonrpc)));
  FUZZ_CHECK(doc.is_object() ? doc.at("method") == request.method : doc.at(1) == request.method);

  // The id as written reads back to the document's id.
  const json doc_id = doc.is_object() ? doc.value("id", json()) : doc.at(2);
  if (request.id) {
    json id = json::parse(*request.id, nullptr, false);
    FUZZ_CHECK(!id.is_discarded());
    FUZZ_CHECK(!id.is_null());
    FUZZ_CHECK(id == doc_id);
  } else {
    FUZZ_CHECK(doc_id.is_null());
  }
  const json doc_params = doc.is_object() ? doc.value("params", json()) : doc.at(3);
  if (request.params) {
    FUZZ_CHECK(!request.params->is_null());
    FUZZ_CHECK(*request.params == doc_params);
  } else {
    FUZZ_CHECK(doc_params.is_null());
  }
  check_params(request.params);

  // An answer to it is JSON and carries the id back unchanged.
  const std::string wire = JsonRpcResponse::ok(request.id, request.params.value_or(json())).to_wire();
  json answer = json::parse(wire, nullptr, false);
  FUZZ_CHECK(!answer.is_discarded());
  FUZZ_CHECK(answer.at("id") == doc_id);
  return 0;
}
