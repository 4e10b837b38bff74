#pragma once
// The readers of JSON-RPC parameters. Each looks a member of `params` up by exact key and gives a
// value only when the member has the JSON kind the reader accepts; anything else is absent. When
// `params` is not an object (absent, null, an array, a scalar) every parameter is absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dalu::rpc {

// A JSON string.
std::optional<std::string> text_param(const std::optional<nlohmann::json>& params, std::string_view name);
// JSON true or false.
std::optional<bool> bool_param(const std::optional<nlohmann::json>& params, std::string_view name);
// A non-negative JSON integer written without fraction or exponent, kept to its low 32 bits.
std::optional<std::uint32_t> u32_param(const std::optional<nlohmann::json>& params, std::string_view name);
// A non-negative JSON integer written without fraction or exponent.
std::optional<std::uint64_t> u64_param(const std::optional<nlohmann::json>& params, std::string_view name);
// Any JSON number, as a double.
std::optional<double> number_param(const std::optional<nlohmann::json>& params, std::string_view name);

}  // namespace dalu::rpc
