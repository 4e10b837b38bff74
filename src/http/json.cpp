/*
 * Builds JSON responses: both json_response overloads serialize through jsonread::dump_lossy and
 * hand the text to json_text_response, which adds the content-type field.
 */
#include "http/json.hpp"

#include "jsonread/dump.hpp"

namespace dalu::http {

Response json_text_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response json_response(unsigned status, const nlohmann::json& value) {
  return json_text_response(status, jsonread::dump_lossy(value));
}

Response json_response(unsigned status, const nlohmann::ordered_json& value) {
  return json_text_response(status, jsonread::dump_lossy(value));
}

}  // namespace dalu::http
