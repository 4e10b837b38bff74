/*
 * Reads typed parameters out of an optional JSON-RPC params value. member finds a key only when
 * params is an object, and each public reader then checks the JSON kind before copying the value
 * out. The two unsigned readers share non_negative_integer, which accepts both integer kinds of
 * the json library and turns away negative ones. number_param alone also accepts floats,
 * converting integers to double.
 */
#include "rpc/params.hpp"

namespace dalu::rpc {

using nlohmann::json;

namespace {

// Gives null for a missing key and for params that are absent or not an object, so callers treat
// these cases alike; the pointer points into params and lives only as long as it.
const json* member(const std::optional<json>& params, std::string_view name) {
  if (!params || !params->is_object()) return nullptr;
  auto it = params->find(name);
  return it == params->end() ? nullptr : &*it;
}

// Integers are read by their JSON kind: floats (1280.0, 1e3) and negative values are not taken.
std::optional<std::uint64_t> non_negative_integer(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get_ref<const json::number_unsigned_t&>();
  // Both integer kinds are checked because a non-negative value can be held in either one.
  if (v->is_number_integer()) {
    auto i = v->get_ref<const json::number_integer_t&>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> text_param(const std::optional<json>& params, std::string_view name) {
  const json* v = member(params, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

std::optional<bool> bool_param(const std::optional<json>& params, std::string_view name) {
  const json* v = member(params, name);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get_ref<const json::boolean_t&>();
}

std::optional<std::uint32_t> u32_param(const std::optional<json>& params, std::string_view name) {
  auto v = non_negative_integer(member(params, name));
  if (!v) return std::nullopt;
  // Masks rather than range-checks: 4294967297 (2^32 + 1) yields 1.
  return static_cast<std::uint32_t>(*v & 0xffffffffu);
}

std::optional<std::uint64_t> u64_param(const std::optional<json>& params, std::string_view name) {
  return non_negative_integer(member(params, name));
}

std::optional<double> number_param(const std::optional<json>& params, std::string_view name) {
  const json* v = member(params, name);
  if (!v) return std::nullopt;
  // Integers above 2^53 lose precision in this conversion.
  if (v->is_number_unsigned()) return static_cast<double>(v->get_ref<const json::number_unsigned_t&>());
  if (v->is_number_integer()) return static_cast<double>(v->get_ref<const json::number_integer_t&>());
  if (v->is_number_float()) return v->get_ref<const json::number_float_t&>();
  return std::nullopt;
}

}  // namespace dalu::rpc
