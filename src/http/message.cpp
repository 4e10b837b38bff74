/*
 * Implements the Headers lookups and the plain response builders; every name comparison goes
 * through iequals.
 */
#include "http/message.hpp"

#include <algorithm>

namespace dalu::http {

void Headers::set(std::string_view name, std::string value) {
  // Because the old field is erased first, the new field lands at the end of the arrival order,
  // not where the old one stood.
  erase(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  // The views returned here and by get_all point into fields_, and any later add, set or erase
  // invalidates them.
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return std::string_view(f.second);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.first, name)) out.emplace_back(f.second);
  return out;
}

// Only the status is set: there are no headers and the body is empty.
Response empty_response(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response text_response(unsigned status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

}  // namespace dalu::http
