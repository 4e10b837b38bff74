// Argument reading and input schemas of the request records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <variant>

#include "jsonread/dump.hpp"
#include "mcp/catalog.hpp"
#include "mcp/json_text.hpp"
#include "mcp/record.hpp"
#include "mcp/requests.hpp"

namespace dalu::mcp {
namespace {

using nlohmann::json;

// The reader's error text for `args_text` read into R, or "" when it reads.
template <class R>
std::string read_error(const std::string& args_text) {
  // An empty text stands for no arguments object at all, so `args` stays empty and read_record
  // receives nullptr, as the "" rows of check_cases expect. A text the parser refuses returns a
  // sentinel instead of reaching the reader, and a case can name that sentinel as its expected
  // value to assert the refusal, as the `1e400` row does.
  std::optional<json> args;
  if (!args_text.empty()) {
    args = parse_json(args_text);
    if (!args) return "<unparsable test input>";
  }
  // read_record yields a variant holding either the record or the reader's message; get_if picks
  // out the message alternative, and any other result counts as a successful read.
  auto read = read_record<R>(args ? &*args : nullptr);
  if (auto* e = std::get_if<std::string>(&read)) return *e;
  return "";
}

// Reads a record that is expected to succeed, so a test can then check its field values; a parse
// or read failure is reported with the input text and the reader's message.
template <class R>
R read_ok(const std::string& args_text) {
  auto args = parse_json(args_text);
  EXPECT_TRUE(args.has_value()) << args_text;
  auto read = read_record<R>(&*args);
  if (auto* e = std::get_if<std::string>(&read)) ADD_FAILURE() << args_text << ": " << *e;
  return std::get<R>(std::move(read));
}

struct Case {
  std::string args;      // "" means no arguments object at all
  std::string expected;  // "" means the record reads
};

template <class R>
void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<R>(c.args), c.expected) << R::kName << " with " << (c.args.empty() ? "<none>" : c.args);
  }
}

TEST(ArgumentReading, TextFieldsAndFieldOrder) {
  // The first three rows show that no arguments, a JSON null and an empty object are all reported
  // alike, by naming the first required field in key order.
  check_cases<PageIdRequest>({
      {"", "missing field `browser_id`"},
      {"null", "missing field `browser_id`"},
      {"{}", "missing field `browser_id`"},
      {R"({"browser_id":"b"})", "missing field `page_id`"},
      {R"({"page_id":"p"})", "missing field `browser_id`"},
      // members are read in ascending key order: browser_id's value is reported, not page_id's
      {R"({"page_id":6,"browser_id":5})", "invalid type: integer `5`, expected a string"},
      // a wrong value is reported before a missing field
      {R"({"page_id":6})", "invalid type: integer `6`, expected a string"},
      {R"({"browser_id":null,"page_id":"p"})", "invalid type: null, expected a string"},
      {R"({"browser_id":true,"page_id":"p"})", "invalid type: boolean `true`, expected a string"},
      {R"({"browser_id":false,"page_id":"p"})", "invalid type: boolean `false`, expected a string"},
      {R"({"browser_id":[],"page_id":"p"})", "invalid type: sequence, expected a string"},
      {R"({"browser_id":{"a":1},"page_id":"p"})", "invalid type: map, expected a string"},
      {R"({"browser_id":1.5,"page_id":"p"})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"browser_id":-3,"page_id":"p"})", "invalid type: integer `-3`, expected a string"},
      // unknown members are skipped whatever they hold; keys match case-sensitively
      {R"({"browser_id":"b","page_id":"p","extra":[1,{"x":null}],"Page_id":5})", ""},
      {R"({"Browser_id":"b","page_id":"p"})", "missing field `browser_id`"},
      {R"({"browser_id":"","page_id":""})", ""},
      // a repeated key keeps its last value
      {R"({"browser_id":1,"browser_id":"b","page_id":"p"})", ""},
      {R"({"browser_id":"b","browser_id":1,"page_id":"p"})", "invalid type: integer `1`, expected a string"},
  });
  // A non-object arguments value never reaches here through MCP, but reading it stays defined.
  EXPECT_EQ(read_error<PageIdRequest>("[1]"), "invalid type: sequence, expected struct PageIdRequest");
}

// Every field of CreateBrowserRequest is optional, so no arguments, an empty object and explicit
// nulls all read. The u32 range is 0 to 4294967295, and one more is a value error. Any number the
// parser keeps as a float is a type error, even when it is whole: `-0`, `800.0` and `1e3` are
// examples, as is 18446744073709551616, which no longer fits in u64 and so arrives as the double
// 18446744073709552000.0.
TEST(ArgumentReading, OptionalsBooleansAndU32) {
  check_cases<CreateBrowserRequest>({
      {"", ""},
      {"{}", ""},
      {R"({"headless":null,"viewport_width":null,"viewport_height":null,"user_agent":null})", ""},
      {R"({"headless":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"headless":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"viewport_width":0,"viewport_height":4294967295})", ""},
      {R"({"viewport_width":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"viewport_width":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"viewport_width":-9223372036854775808})", "invalid value: integer `-9223372036854775808`, expected u32"},
      {R"({"viewport_width":800.0})", "invalid type: floating point `800.0`, expected u32"},
      {R"({"viewport_width":-0})", "invalid type: floating point `-0.0`, expected u32"},
      {R"({"viewport_width":-0.0})", "invalid type: floating point `-0.0`, expected u32"},
      {R"({"viewport_width":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"viewport_width":2.5E-3})", "invalid type: floating point `0.0025`, expected u32"},
      {R"({"viewport_width":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u32"},
      {R"({"viewport_width":"800"})", R"(invalid type: string "800", expected u32)"},
      {R"({"user_agent":5})", "invalid type: integer `5`, expected a string"},
      // the first failing member in key order decides: user_agent < viewport_height < viewport_width
      {R"({"viewport_width":-1,"viewport_height":-2,"user_agent":true})",
       "invalid type: boolean `true`, expected a string"},
  });
  // With all four members given, each optional holds its value, including an explicit false for
  // headless.
  auto given = read_ok<CreateBrowserRequest>(
      R"({"headless":false,"viewport_width":800,"viewport_height":600,"user_agent":"UA"})");
  EXPECT_EQ(given.headless, false);
  EXPECT_EQ(given.viewport_width, 800u);
  EXPECT_EQ(given.viewport_height, 600u);
  EXPECT_EQ(given.user_agent, "UA");
  // An explicit null and an absent member both leave the optional empty.
  auto empty = read_ok<CreateBrowserRequest>(R"({"headless":null})");
  EXPECT_FALSE(empty.headless.has_value());
  EXPECT_FALSE(empty.viewport_width.has_value());
}

// The u64 range ends at 18446744073709551615. One more, like any integer below the i64 minimum, is
// parsed as a float, so it is reported as a type error and not as an out-of-range value. `1e400`
// overflows a double, so the parser refuses it and the reader never sees it.
TEST(ArgumentReading, U64AndF64) {
  const std::string ids = R"("browser_id":"b","page_id":"p")";
  check_cases<WaitForNetworkIdleRequest>({
      {"{" + ids + R"(,"idle_ms":18446744073709551615,"timeout_ms":0})", ""},
      {"{" + ids + R"(,"idle_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {"{" + ids + R"(,"idle_ms":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"{" + ids + R"(,"idle_ms":-9223372036854775809})",
       "invalid type: floating point `-9223372036854776000.0`, expected u64"},
      {"{" + ids + R"(,"timeout_ms":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {"{" + ids + R"(,"timeout_ms":1e400})", "<unparsable test input>"},
  });
  // device_scale_factor is a required f64, so it may be neither missing nor null, while an integer
  // such as 2 is accepted for it.
  check_cases<SetViewportMobileRequest>({
      {"{" + ids + R"(,"width":1,"height":2,"device_scale_factor":2})", ""},
      {"{" + ids + R"(,"width":1,"height":2})", "missing field `device_scale_factor`"},
      {"{" + ids + R"(,"width":1,"device_scale_factor":1})", "missing field `height`"},
      {"{" + ids + R"(,"width":1,"height":2,"device_scale_factor":"2"})",
       R"(invalid type: string "2", expected f64)"},
      {"{" + ids + R"(,"width":1,"height":2,"device_scale_factor":null})", "invalid type: null, expected f64"},
      // height sorts before width, so its value is the one reported
      {"{" + ids + R"(,"width":"x","height":"y","device_scale_factor":1})",
       R"(invalid type: string "y", expected u32)"},
  });
  // The integer 2 reads as the f64 value 2.0.
  EXPECT_EQ(read_ok<SetViewportMobileRequest>("{" + ids + R"(,"width":1,"height":2,"device_scale_factor":2})")
                .device_scale_factor,
            2.0);
  // The i64 minimum, -2^63, is exactly representable as a double, so it converts without loss.
  EXPECT_EQ(read_ok<SetViewportMobileRequest>(
                "{" + ids + R"(,"width":1,"height":2,"device_scale_factor":-9223372036854775808})")
                .device_scale_factor,
            -9223372036854775808.0);
  EXPECT_EQ(read_ok<SetViewportMobileRequest>("{" + ids + R"(,"width":1,"height":2,"device_scale_factor":1.25})")
                .device_scale_factor,
            1.25);
  // An empty string satisfies a required text field; only its type is checked.
  EXPECT_EQ(read_ok<ClickRequest>("{" + ids + R"(,"selector":""})").selector, "");
}

TEST(ArgumentReading, StringsAreNamedWithEscapes) {
  EXPECT_EQ(read_error<CreateBrowserRequest>(R"({"headless":"a\"b\\c\nd\te\r\u0000\u0001\u007f\u0085é"})"),
            R"(invalid type: string "a\"b\\c\nd\te\r\0\u{1}\u{7f}\u{85}é", expected a boolean)");
}

TEST(JsonText, FloatsPrintShortestWithoutExponent) {
  // format_float prints the shortest digits that read back to the same double, never uses an
  // exponent and always keeps a fraction. For example, 1e20 becomes 21 digits followed by ".0",
  // and 5e-324 becomes "0.", then 323 zeros, then 5. A whole value keeps ".0", and -0.0 keeps its
  // sign.
  const std::vector<std::pair<double, std::string>> cases = {
      {5.0, "5.0"},          {-0.0, "-0.0"},      {0.0, "0.0"},
      {0.1, "0.1"},          {-2.5, "-2.5"},      {123.456, "123.456"},
      {1e20, "100000000000000000000.0"},          {1e-7, "0.0000001"},
      {2.5e-5, "0.000025"},  {1.0 / 3, "0.3333333333333333"},
      {18446744073709551616.0, "18446744073709552000.0"},
      {1.5e300, "15" + std::string(299, '0') + ".0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text) << value;
}

TEST(JsonText, ParserKeepsNumberKindsAndRefusesBadInput) {
  // Non-negative integers parse as unsigned and negative ones as signed. `-0` becomes a float so
  // that its sign survives, and so does an integer past the u64 maximum. A fraction or exponent
  // always makes a float, even when the value is whole.
  auto v = parse_json(R"([0, -0, 1, -1, 18446744073709551615, 18446744073709551616, 1.0, 1e2])");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_float());
  EXPECT_TRUE(std::signbit((*v)[1].get<double>()));
  EXPECT_TRUE((*v)[2].is_number_unsigned());
  EXPECT_TRUE((*v)[3].is_number_integer() && !(*v)[3].is_number_unsigned());
  EXPECT_TRUE((*v)[4].is_number_unsigned());
  EXPECT_TRUE((*v)[5].is_number_float());
  EXPECT_TRUE((*v)[6].is_number_float());
  EXPECT_TRUE((*v)[7].is_number_float());

  std::string error;
  // The refused inputs are: empty text, an unclosed object, a trailing comma, text after the
  // value, a string byte that is not valid UTF-8, an exponent that overflows, and a truncated
  // literal. Each one must also leave a non-empty message in `error`.
  for (const std::string bad : {"", "{", "{\"a\":1,}", "[1] x", "\"\xff\"", "1e999", "nul"}) {
    EXPECT_FALSE(parse_json(bad, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
  // Nesting is limited to 128 levels: 128 brackets parse, 129 are refused with a fixed message.
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_TRUE(parse_json(deep_ok));
  EXPECT_FALSE(parse_json(too_deep, &error));
  EXPECT_EQ(error, "nesting too deep");
}

// The four schemas written out in full, compared text for text.
TEST(InputSchemas, MatchTheDocumentedForms) {
  // The dump is compact with sorted keys. A required text field carries only a description and a
  // type, and both ids appear under "required".
  EXPECT_EQ(dalu::jsonread::dump_lossy(generate_schema<PageIdRequest>()),
            R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"browser_id":)~"
            R"~({"description":"The browser instance ID","type":"string"},"page_id":{"description":"The page ID",)~"
            R"~("type":"string"}},"required":["browser_id","page_id"],"title":"PageIdRequest","type":"object"})~");
  // Every field here is optional, so each carries "nullable":true, and the schema has no
  // "required" member at all. The u32 fields add "format":"uint32" and "minimum":0.
  EXPECT_EQ(
      dalu::jsonread::dump_lossy(generate_schema<CreateBrowserRequest>()),
      R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"headless":{"description":)~"
      R"~("Run browser in headless mode (default: true)","nullable":true,"type":"boolean"},"user_agent":)~"
      R"~({"description":"Custom user agent string","nullable":true,"type":"string"},"viewport_height":)~"
      R"~({"description":"Viewport height in pixels (default: 1080)","format":"uint32","minimum":0,)~"
      R"~("nullable":true,"type":"integer"},"viewport_width":{"description":"Viewport width in pixels )~"
      R"~((default: 1920)","format":"uint32","minimum":0,"nullable":true,"type":"integer"}},)~"
      R"~("title":"CreateBrowserRequest","type":"object"})~");
  // The ids are required, while idle_ms and timeout_ms are nullable u64 fields with
  // "format":"uint64".
  EXPECT_EQ(
      dalu::jsonread::dump_lossy(generate_schema<WaitForNetworkIdleRequest>()),
      R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"browser_id":)~"
      R"~({"description":"The browser instance ID","type":"string"},"idle_ms":{"description":"How long network )~"
      R"~(must be quiet before considered idle in ms (default: 500)","format":"uint64","minimum":0,)~"
      R"~("nullable":true,"type":"integer"},"page_id":{"description":"The page ID","type":"string"},)~"
      R"~("timeout_ms":{"description":"Maximum time to wait in ms (default: 30000)","format":"uint64",)~"
      R"~("minimum":0,"nullable":true,"type":"integer"}},"required":["browser_id","page_id"],)~"
      R"~("title":"WaitForNetworkIdleRequest","type":"object"})~");
  // "required" lists width, height and device_scale_factor after the ids, in declaration order,
  // although "properties" sorts height before width. The f64 field is a "number" with
  // "format":"double".
  EXPECT_EQ(
      dalu::jsonread::dump_lossy(generate_schema<SetViewportMobileRequest>()),
      R"~({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"browser_id":)~"
      R"~({"description":"The browser instance ID","type":"string"},"device_scale_factor":{"description":)~"
      R"~("Device scale factor (e.g., 2.0 for retina, 3.0 for iPhone)","format":"double","type":"number"},)~"
      R"~("height":{"description":"Viewport height in pixels","format":"uint32","minimum":0,"type":"integer"},)~"
      R"~("page_id":{"description":"The page ID","type":"string"},"width":{"description":"Viewport width in )~"
      R"~(pixels","format":"uint32","minimum":0,"type":"integer"}},"required":["browser_id","page_id",)~"
      R"~("width","height","device_scale_factor"],"title":"SetViewportMobileRequest","type":"object"})~");
}

TEST(InputSchemas, PropertiesSortRequiredKeepsDeclarationOrder) {
  // "properties" sorts its keys alphabetically, so path follows page_id, while "required" keeps
  // the order in which the fields are declared.
  const json s = generate_schema<SaveScreenshotRequest>();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s["properties"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"browser_id", "full_page", "page_id", "path"}));
  EXPECT_EQ(s["required"], json::parse(R"(["browser_id","page_id"])"));
  EXPECT_EQ(generate_schema<BrowserIdRequest>()["required"], json::parse(R"(["browser_id"])"));
  // With no required field, the key is absent rather than an empty array.
  EXPECT_FALSE(generate_schema<CreateBrowserRequest>().contains("required"));
}

// Every record: fields well-formed, names unique, the shared fields first, every optional
// field nullable and every required one listed.
TEST(InputSchemas, EveryRecordIsConsistent) {
  std::set<std::string> names;
  // std::apply unpacks AllRequestRecords into one default-constructed value per record type, and
  // the fold expression runs `check` on each, with R taken from the value's type.
  std::apply(
      [&](auto... records) {
        auto check = [&](auto record) {
          using R = decltype(record);
          const json s = generate_schema<R>();
          names.insert(std::string(R::kName));
          EXPECT_EQ(s["title"], R::kName);
          EXPECT_EQ(s["type"], "object");
          // The top-level keys are $schema, properties, title and type, plus required only when
          // some field is required.
          EXPECT_EQ(s.size(), s.contains("required") ? 5u : 4u) << R::kName;
          std::size_t fields = 0;
          for (const auto& [name, prop] : s["properties"].items()) {
            ++fields;
            EXPECT_TRUE(prop.contains("description") && prop.contains("type")) << R::kName << "." << name;
            const bool nullable = prop.value("nullable", false);
            const bool required = s.contains("required") &&
                                  std::find(s["required"].begin(), s["required"].end(), name) != s["required"].end();
            // Each property is exactly one of the two: an optional field is nullable and left out
            // of "required", and a required field is listed there and not nullable.
            EXPECT_NE(nullable, required) << R::kName << "." << name;
          }
          // "properties" is a JSON object, so two fields with the same name would collapse into
          // one key and the count would fall below the record's field tuple size.
          EXPECT_EQ(fields, std::tuple_size_v<decltype(R::fields())>) << "duplicate field name in " << R::kName;
          // CreateBrowserRequest is skipped because it has no "required" list; every other record
          // must list browser_id first.
          if (R::kName != "CreateBrowserRequest") {
            EXPECT_EQ(s["required"][0], "browser_id") << R::kName;
          }
        };
        (check(records), ...);
      },
      AllRequestRecords{});
  // 23 distinct kName values, so no two records share a title.
  EXPECT_EQ(names.size(), 23u);

  // Every tool of the catalog names one of these records (or none, for browser_list).
  std::map<std::string, int> uses;
  // A tool with an empty record takes no arguments, and only browser_list may have one. Every
  // other record name must be one of the 23, and all 23 must be used by some tool.
  for (const auto& spec : kToolCatalog) {
    if (spec.record.empty()) {
      EXPECT_EQ(spec.name, "browser_list");
      continue;
    }
    EXPECT_TRUE(names.count(std::string(spec.record))) << spec.name;
    ++uses[std::string(spec.record)];
  }
  EXPECT_EQ(uses.size(), 23u);
  EXPECT_EQ(uses["PageIdRequest"], 18);
  EXPECT_EQ(uses["EvaluateRequest"], 3);
  EXPECT_EQ(uses["GetElementRequest"], 2);
}

TEST(InputSchemas, SharedPerThreadGeneratedOnce) {
  // input_schema returns a handle to a schema that is built once per record and thread. Calling it
  // again on one thread gives the same object, another record gives a different one, and a new
  // thread builds its own.
  const auto& a = input_schema<PageIdRequest>();
  EXPECT_EQ(a.get(), input_schema<PageIdRequest>().get());
  EXPECT_NE(a.get(), input_schema<EvaluateRequest>().get());
  const nlohmann::json* other = nullptr;
  std::thread([&] { other = input_schema<PageIdRequest>().get(); }).join();
  EXPECT_NE(other, a.get());
}

}  // namespace
}  // namespace dalu::mcp
