#include "http/json.hpp"

namespace dalu::http {

Response json_text_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response json_response(unsigned status, const nlohmann::json& value) {
  return json_text_response(status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response json_response(unsigned status, const nlohmann::ordered_json& value) {
  return json_text_response(status,
                            value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace dalu::http
