#pragma once
// Request records: one description per record (field names, types, optional marks and field
// descriptions) drives both the reading of a tool call's arguments and the input schema that
// the tool advertises.
//
// A record is a plain struct with
//   static constexpr std::string_view kName = "...";
//   static constexpr auto fields() { return std::tuple{field("a", &R::a, "..."), ...}; }
// Field types: std::string, bool, std::uint32_t, std::uint64_t, double, or std::optional of one.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "mcp/json_text.hpp"

namespace dalu::mcp {

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
  std::string_view description;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member, std::string_view description) {
  return {name, member, description};
}

namespace record_detail {

template <class T>
struct Optional : std::false_type {
  using type = T;
};
template <class T>
struct Optional<std::optional<T>> : std::true_type {
  using type = T;
};

template <class T>
constexpr bool kSupported = std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                            std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                            std::is_same_v<T, double>;

// Reads one non-null-or-null value of a plain field type; an error text on failure.
template <class T>
std::optional<std::string> read_plain(const nlohmann::json& v, T& out) {
  using nlohmann::json;
  auto type_error = [&](std::string_view expected) {
    return "invalid type: " + describe_value(v) + ", expected " + std::string(expected);
  };
  auto range_error = [&](std::string_view expected) {
    return "invalid value: " + describe_value(v) + ", expected " + std::string(expected);
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return type_error("a string");
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return type_error("a boolean");
    out = v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
    constexpr std::string_view expected = std::is_same_v<T, std::uint32_t> ? "u32" : "u64";
    if (v.is_number_unsigned()) {
      const auto u = v.get<json::number_unsigned_t>();
      if (u > std::numeric_limits<T>::max()) return range_error(expected);
      out = static_cast<T>(u);
    } else if (v.is_number_integer()) {
      const auto i = v.get<json::number_integer_t>();
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) return range_error(expected);
      out = static_cast<T>(i);
    } else {
      return type_error(expected);
    }
  } else {
    static_assert(std::is_same_v<T, double>);
    if (v.is_number_float()) {
      out = v.get<double>();
    } else if (v.is_number_unsigned()) {
      out = static_cast<double>(v.get<json::number_unsigned_t>());
    } else if (v.is_number_integer()) {
      out = static_cast<double>(v.get<json::number_integer_t>());
    } else {
      return type_error("f64");
    }
  }
  return std::nullopt;
}

template <class T>
nlohmann::json plain_schema() {
  using nlohmann::json;
  if constexpr (std::is_same_v<T, std::string>) {
    return json{{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return json{{"type", "boolean"}};
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return json{{"type", "integer"}, {"format", "uint32"}, {"minimum", 0u}};
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return json{{"type", "integer"}, {"format", "uint64"}, {"minimum", 0u}};
  } else {
    static_assert(std::is_same_v<T, double>);
    return json{{"type", "number"}, {"format", "double"}};
  }
}

// Calls fn(index, field) for the fields of R in declaration order until fn returns true.
template <class R, class Fn>
void find_field(Fn&& fn) {
  std::apply(
      [&](const auto&... fields) {
        std::size_t index = 0;
        (fn(index++, fields) || ...);
      },
      R::fields());
}

}  // namespace record_detail

// The identifier of the JSON Schema draft 2020-12 meta-schema.
inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// Either the filled record or the reader's error text.
template <class R>
using ReadResult = std::variant<R, std::string>;

// Reads a tool call's arguments (absent or null: an empty object) into the record R. Members are
// visited in ascending key order; the first value that cannot be read decides the error; keys
// that name no field are skipped unexamined; then the first missing required field (in
// declaration order) is reported.
template <class R>
ReadResult<R> read_record(const nlohmann::json* arguments) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& args = (arguments == nullptr || arguments->is_null()) ? kEmpty : *arguments;
  R record{};
  constexpr std::size_t n = std::tuple_size_v<decltype(R::fields())>;
  bool given[n > 0 ? n : 1] = {};

  if (!args.is_object()) {
    return "invalid type: " + describe_value(args) + ", expected struct " + std::string(R::kName);
  }
  for (const auto& item : args.items()) {
    // Named, not structured bindings: a lambda may capture these with every C++20 compiler.
    const std::string& key = item.key();
    const nlohmann::json& value = item.value();
    std::optional<std::string> error;
    record_detail::find_field<R>([&](std::size_t i, const auto& fd) {
      if (fd.name != key) return false;
      using T = std::remove_cvref_t<decltype(record.*(fd.member))>;
      using Plain = typename record_detail::Optional<T>::type;
      static_assert(record_detail::kSupported<Plain>, "unsupported field type");
      given[i] = true;
      if constexpr (record_detail::Optional<T>::value) {
        if (value.is_null()) return true;
        Plain plain{};
        error = record_detail::read_plain(value, plain);
        if (!error) record.*(fd.member) = std::move(plain);
      } else {
        error = record_detail::read_plain(value, record.*(fd.member));
      }
      return true;
    });
    if (error) return std::move(*error);
  }

  std::optional<std::string> missing;
  record_detail::find_field<R>([&](std::size_t i, const auto& fd) {
    using T = std::remove_cvref_t<decltype(record.*(fd.member))>;
    if (record_detail::Optional<T>::value || given[i]) return false;
    missing = "missing field `" + std::string(fd.name) + "`";
    return true;
  });
  if (missing) return std::move(*missing);
  return record;
}

// Builds the input schema of R (keys of every object in ascending order).
template <class R>
nlohmann::json generate_schema() {
  using nlohmann::json;
  json properties = json::object();
  json required = json::array();
  record_detail::find_field<R>([&](std::size_t, const auto& fd) {
    using T = std::remove_cvref_t<decltype(std::declval<R&>().*(fd.member))>;
    using Plain = typename record_detail::Optional<T>::type;
    json schema = record_detail::plain_schema<Plain>();
    schema["description"] = fd.description;
    if constexpr (record_detail::Optional<T>::value) {
      schema["nullable"] = true;
    } else {
      required.push_back(fd.name);
    }
    properties[std::string(fd.name)] = std::move(schema);
    return false;
  });
  json root = json::object();
  root["$schema"] = kSchemaDialect;
  root["properties"] = std::move(properties);
  if (!required.empty()) root["required"] = std::move(required);
  root["title"] = R::kName;
  root["type"] = "object";
  return root;
}

// The shared input schema of R, generated once per thread and then handed out by reference.
template <class R>
const std::shared_ptr<const nlohmann::json>& input_schema() {
  thread_local const std::shared_ptr<const nlohmann::json> schema =
      std::make_shared<const nlohmann::json>(generate_schema<R>());
  return schema;
}

}  // namespace dalu::mcp
