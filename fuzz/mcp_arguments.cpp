// A tool call's arguments, read into the request record of every tool of the catalog.
// Input: the first byte picks the tool (its place in the catalog, modulo the catalog's size); the
// rest is the arguments' JSON text, read by the MCP body reader and then by the argument reader
// the tool router uses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "jsonread/dump.hpp"
#include "mcp/catalog.hpp"
#include "mcp/json_text.hpp"
#include "mcp/record.hpp"
#include "mcp/requests.hpp"

namespace {

using namespace dalu::mcp;
using nlohmann::json;

template <class Tuple>
struct Records;
template <class... R>
struct Records<std::tuple<R...>> {
  static constexpr bool has(std::string_view name) { return ((R::kName == name) || ...); }
  // Calls fn(std::type_identity<R>) for the record named `name`.
  template <class Fn>
  static void visit(std::string_view name, Fn&& fn) {
    (void)((R::kName == name ? (fn(std::type_identity<R>{}), true) : false) || ...);
  }
};
using All = Records<AllRequestRecords>;

// Every tool is dispatched through the catalog: a tool whose record is not in AllRequestRecords
// would go unfuzzed, so it does not compile.
consteval bool catalog_covered() {
  for (const auto& spec : kToolCatalog) {
    if (!spec.record.empty() && !All::has(spec.record)) return false;
  }
  return true;
}
static_assert(catalog_covered(), "a request record named by the catalog is missing from AllRequestRecords");

template <class T>
void put(json& out, std::string_view name, const T& value) {
  if constexpr (record_detail::Optional<T>::value) {
    if (value) out[std::string(name)] = *value;
  } else {
    out[std::string(name)] = value;
  }
}

// The arguments object that carries exactly the record's values.
template <class R>
json arguments_of(const R& record) {
  json out = json::object();
  std::apply([&](const auto&... f) { (put(out, f.name, record.*(f.member)), ...); }, R::fields());
  return out;
}

template <class R>
bool same(const R& a, const R& b) {
  return std::apply([&](const auto&... f) { return ((a.*(f.member) == b.*(f.member)) && ...); }, R::fields());
}

template <class R>
void read_arguments(const json* arguments) {
  auto read = read_record<R>(arguments);
  if (auto* error = std::get_if<std::string>(&read)) {
    FUZZ_CHECK(!error->empty());
    return;
  }
  // Only an object (or nothing) holds arguments.
  FUZZ_CHECK(arguments == nullptr || arguments->is_null() || arguments->is_object());
  const R& record = std::get<R>(read);
  // The record written back as arguments, as text, reads again to the same record.
  const std::string text = dalu::jsonread::dump_lossy(arguments_of(record));
  auto again_doc = parse_json(text);
  FUZZ_CHECK(again_doc.has_value());
  auto again = read_record<R>(&*again_doc);
  FUZZ_CHECK(std::holds_alternative<R>(again));
  FUZZ_CHECK(same(record, std::get<R>(again)));
}

// The texts the argument reader names values with: a float's text reads back to the float, and
// a string's quoted text never holds a raw control character.
void check_value_texts(const json& value, int budget = 64) {
  if (value.is_number_float()) {
    const double v = value.get<double>();
    const std::string text = format_float(v);
    FUZZ_CHECK(std::strtod(text.c_str(), nullptr) == v);
    FUZZ_CHECK(text.find('.') != std::string::npos);
  } else if (value.is_string()) {
    for (unsigned char c : debug_quote(value.get_ref<const std::string&>())) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  } else if (value.is_structured()) {
    for (const auto& item : value) {
      if (--budget < 0) return;
      check_value_texts(item, budget);
    }
  }
  FUZZ_CHECK(!describe_value(value).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ToolSpec& tool = kToolCatalog[data[0] % kToolCatalog.size()];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string error;
  auto doc = parse_json(text, &error);
  if (!doc) {
    FUZZ_CHECK(!error.empty());
    // The router reads absent arguments too.
    if (!tool.record.empty()) All::visit(tool.record, [](auto r) { read_arguments<typename decltype(r)::type>(nullptr); });
    return 0;
  }
  // An accepted document dumps and reads again to the same value.
  auto again = parse_json(dalu::jsonread::dump_lossy(*doc));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *doc);
  check_value_texts(*doc);

  if (tool.record.empty()) return 0;  // a tool without arguments reads none
  All::visit(tool.record, [&](auto r) { read_arguments<typename decltype(r)::type>(&*doc); });
  return 0;
}
