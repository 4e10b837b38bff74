// The method table and the OpenRPC document generated from it.
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rpc/method_table.hpp"
#include "rpc/openrpc.hpp"

namespace dalu::rpc {
namespace {

using nlohmann::json;

// Every method with its parameters in document order, written down independently of the table:
// "*" marks a parameter the dispatcher refuses to do without, ":reader" a reader other than text.
const std::vector<std::string> kExpectedMethods = {
    "rpc.health",
    "rpc.discover",
    "browser_create headless:boolean viewport_width:u32 viewport_height:u32 user_agent",
    "browser_destroy browser_id*",
    "browser_list",
    "browser_list_sessions",
    "browser_get_activity",
    "browser_get_session_activity browser_id*",
    "page_create browser_id* url",
    "page_navigate browser_id* page_id* url*",
    "page_navigate_back browser_id* page_id*",
    "page_navigate_forward browser_id* page_id*",
    "page_content browser_id* page_id*",
    "page_title browser_id* page_id*",
    "page_url browser_id* page_id*",
    "page_close browser_id* page_id*",
    "page_screenshot browser_id* page_id* full_page:boolean",
    "page_screenshot_save browser_id* page_id* path full_page:boolean",
    "page_pdf browser_id* page_id*",
    "element_click browser_id* page_id* selector*",
    "element_type browser_id* page_id* selector* text*",
    "element_hover browser_id* page_id* selector*",
    "element_wait browser_id* page_id* selector* timeout_ms:u64",
    "element_info browser_id* page_id* selector*",
    "element_get_value browser_id* page_id* selector*",
    "element_set_value browser_id* page_id* selector* value*",
    "element_drag_drop browser_id* page_id* source_selector* target_selector*",
    "js_execute browser_id* page_id* expression*",
    "js_evaluate browser_id* page_id* expression*",
    "js_evaluate_async browser_id* page_id* expression*",
    "key_press browser_id* page_id* key*",
    "file_upload browser_id* page_id* selector* file_path*",
    "viewport_set browser_id* page_id* width*:u32 height*:u32",
    "viewport_set_mobile browser_id* page_id* width*:u32 height*:u32 device_scale_factor:f64",
    "page_wait_for_network_idle browser_id* page_id* idle_ms:u64 timeout_ms:u64",
    "network_install browser_id* page_id*",
    "network_requests browser_id* page_id*",
    "network_clear browser_id* page_id*",
    "console_install browser_id* page_id*",
    "console_messages browser_id* page_id*",
    "console_clear browser_id* page_id*",
    "cookies_get browser_id* page_id*",
    "cookies_get_all browser_id* page_id*",
    "cookies_set browser_id* page_id* name* value* domain path",
    "cookies_delete browser_id* page_id* name*",
    "dialog_accept browser_id* page_id* prompt_text",
    "dialog_dismiss browser_id* page_id*",
    "accessibility_snapshot browser_id* page_id*",
    "accessibility_tree browser_id* page_id*",
};

// Gives the short name that kExpectedMethods writes after ':' for a reader. The trailing "?" is
// reached only when the switch matches none of the five enumerators listed.
std::string reader_name(ParamReader r) {
  switch (r) {
    case ParamReader::text:
      return "text";
    case ParamReader::boolean:
      return "boolean";
    case ParamReader::u32:
      return "u32";
    case ParamReader::u64:
      return "u64";
    case ParamReader::f64:
      return "f64";
  }
  return "?";
}

// Rebuilds a kExpectedMethods line from a table entry. It writes the name, then for each parameter
// a space, its name, '*' when required, and ':' plus the reader name unless the reader is text.
// For example, viewport_set's width, required and read as u32, becomes " width*:u32".
std::string describe(const MethodSpec& m) {
  std::string out(m.name);
  for (const ParamSpec& p : m.params) {
    out += ' ';
    out += p.name;
    if (p.required) out += '*';
    if (p.reader != ParamReader::text) out += ':' + reader_name(p.reader);
  }
  return out;
}

// nlohmann::json keeps object members in a std::map by default, so the keys come back in ascending
// order. The key-order assertions below depend on that ordering.
std::vector<std::string> keys_in_order(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Searches the methods array linearly by exact name and returns a reference into doc, so doc must
// outlive that reference. A temporary passed in, as in entry_of(openrpc_doc(), ...).dump(), lives
// to the end of that full expression. A missing name throws, so the failing test reports which
// method is missing.
const json& entry_of(const json& doc, std::string_view name) {
  for (const json& m : doc.at("methods")) {
    if (m.at("name") == name) return m;
  }
  throw std::runtime_error("no method " + std::string(name));
}

// ---------------------------------------------------------------------------------------------
// The table

TEST(MethodTable, HoldsEveryMethodWithItsParametersReadersAndRequiredFlags) {
  const auto& table = method_table();
  // Asserting the count first stops the test before the vector comparison when a method is added
  // or lost, because that diff would be long.
  ASSERT_EQ(table.size(), kMethodCount);
  std::vector<std::string> described;
  for (const MethodSpec& m : table) described.push_back(describe(m));
  // Comparing the whole vectors checks order, names, required flags and readers together against
  // the independently written list.
  EXPECT_EQ(described, kExpectedMethods);
}

TEST(MethodTable, IdsFollowTableOrderAndNamesAreUnique) {
  const auto& table = method_table();
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Each id must equal its index, which lets method_spec index the table directly. The next
    // check compares addresses, so method_spec must return the table entry itself.
    EXPECT_EQ(static_cast<std::size_t>(table[i].id), i) << table[i].name;
    EXPECT_EQ(&method_spec(table[i].id), &table[i]);
    EXPECT_TRUE(names.insert(table[i].name).second) << "duplicate " << table[i].name;
    EXPECT_FALSE(table[i].description.empty()) << table[i].name;
  }
  EXPECT_EQ(method_spec(MethodId::accessibility_tree).name, "accessibility_tree");
  // rpc.health's id is spelled rpc_health, because an enumerator cannot contain a dot.
  EXPECT_EQ(method_spec(MethodId::rpc_health).name, "rpc.health");
}

TEST(MethodTable, ParameterNamesAreUniqueWithinAMethod) {
  for (const MethodSpec& m : method_table()) {
    std::set<std::string_view> names;
    for (const ParamSpec& p : m.params) {
      EXPECT_TRUE(names.insert(p.name).second) << m.name << " repeats " << p.name;
      // The lookup by name is compared by address, so it must return a pointer into m.params and
      // not a copy.
      EXPECT_EQ(m.param(p.name), &p);
    }
    EXPECT_EQ(m.param("no_such_parameter"), nullptr);
  }
}

TEST(MethodTable, FindMethodMatchesNamesExactly) {
  // Every entry must be found by its own name. Each miss below varies the name in one way: case, a
  // leading or trailing space, a prefix, an empty string, or an underscore in place of the dot.
  for (const MethodSpec& m : method_table()) EXPECT_EQ(find_method(m.name), &m);
  EXPECT_EQ(find_method("PAGE_URL"), nullptr);
  EXPECT_EQ(find_method("Page_url"), nullptr);
  EXPECT_EQ(find_method(" page_url"), nullptr);
  EXPECT_EQ(find_method("page_url "), nullptr);
  EXPECT_EQ(find_method("page_ur"), nullptr);
  // The explicit length 9 keeps a NUL byte inside the view. A plain literal would end at the NUL
  // and would match page_url.
  EXPECT_EQ(find_method(std::string_view("page_url\0", 9)), nullptr);
  EXPECT_EQ(find_method(""), nullptr);
  EXPECT_EQ(find_method("rpc.Health"), nullptr);
  EXPECT_EQ(find_method("rpc_health"), nullptr);
}

// Reading a method's parameters in table order must report the same first missing parameter as
// the dispatcher's reading order (browser_id, page_id, then the method's own required ones).
TEST(MethodTable, RequiredParametersComeFirstStartingWithTheIds) {
  for (const MethodSpec& m : method_table()) {
    // The flag never resets within a method. Any required parameter that appears after the first
    // optional one therefore fails the test.
    bool seen_optional = false;
    for (std::size_t i = 0; i < m.params.size(); ++i) {
      const ParamSpec& p = m.params[i];
      if (!p.required) seen_optional = true;
      EXPECT_FALSE(seen_optional && p.required) << m.name << ": " << p.name << " after an optional";
      // The id positions are checked only where these names occur, so methods without ids, such as
      // browser_create, pass.
      if (p.name == "browser_id") {
        EXPECT_EQ(i, 0u) << m.name;
      }
      if (p.name == "page_id") {
        EXPECT_EQ(i, 1u) << m.name;
      }
    }
  }
}

// Exactly these fourteen "missing ..." texts can occur.
TEST(MethodTable, RequiredParameterNamesAreTheFourteenMissingTexts) {
  // Required names from all methods are gathered into a set, so browser_id's many repeats count
  // once.
  std::set<std::string_view> required;
  for (const MethodSpec& m : method_table()) {
    for (const ParamSpec& p : m.params) {
      if (p.required) required.insert(p.name);
    }
  }
  EXPECT_EQ(required, (std::set<std::string_view>{"browser_id", "page_id", "selector", "text",
                                                   "value", "source_selector", "target_selector",
                                                   "expression", "key", "url", "file_path",
                                                   "width", "height", "name"}));
}

TEST(MethodTable, PageMethodsCountAsTheDispatcherDoes) {
  // Counts methods that declare page_id at all. Every page_id in kExpectedMethods is also marked
  // required.
  int with_page_id = 0;
  for (const MethodSpec& m : method_table()) {
    if (m.param("page_id")) ++with_page_id;
  }
  EXPECT_EQ(with_page_id, 40);  // 39 page look-ups plus page_close, which looks up the browser only
}

TEST(MethodTable, SchemaTypeFollowsTheReader) {
  // Both integer widths map to "integer" and f64 maps to "number", so the document does not
  // distinguish u32 from u64.
  EXPECT_EQ(schema_type(ParamReader::text), "string");
  EXPECT_EQ(schema_type(ParamReader::boolean), "boolean");
  EXPECT_EQ(schema_type(ParamReader::u32), "integer");
  EXPECT_EQ(schema_type(ParamReader::u64), "integer");
  EXPECT_EQ(schema_type(ParamReader::f64), "number");
}

// ---------------------------------------------------------------------------------------------
// The document

TEST(OpenRpcDoc, TopLevelInfoAndServer) {
  const json doc = openrpc_doc();
  // The keys come back sorted, so this pins both which top-level keys exist and that there are no
  // others.
  EXPECT_THAT(keys_in_order(doc), ::testing::ElementsAre("info", "methods", "openrpc", "servers"));
  EXPECT_EQ(doc.at("openrpc"), "1.2.6");
  // The whole compact dump is compared, which fixes the three info fields and their ascending key
  // order.
  EXPECT_EQ(doc.at("info").dump(),
            "{\"description\":\"Headless browser automation via MCP \xE2\x80\x94 control Chrome "
            "programmatically\",\"title\":\"Dalu Browser MCP\",\"version\":\"0.1.0\"}");
  EXPECT_EQ(doc.at("servers").dump(),
            R"x([{"name":"Dalu Browser Server (Unix Socket)","url":"unix://${DALU_BROWSER_SERVER_SOCK:-${HOME}/dalu/var/sockets/dalu_browser/rpc.sock}/rpc"}])x");
}

TEST(OpenRpcDoc, MethodsAreTheTableInOrder) {
  const json doc = openrpc_doc();
  const json& methods = doc.at("methods");
  // Asserting the size first keeps methods[i] from indexing past the end of the array.
  ASSERT_EQ(methods.size(), kMethodCount);
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    const MethodSpec& spec = method_table()[i];
    const json& m = methods[i];
    EXPECT_THAT(keys_in_order(m), ::testing::ElementsAre("description", "name", "params", "result"));
    EXPECT_EQ(m.at("name"), spec.name);
    EXPECT_EQ(m.at("description"), spec.description);
    ASSERT_TRUE(m.at("params").is_array()) << spec.name;
    ASSERT_EQ(m.at("params").size(), spec.params.size()) << spec.name;
    for (std::size_t j = 0; j < spec.params.size(); ++j) {
      const json& p = m.at("params")[j];
      EXPECT_THAT(keys_in_order(p),
                  ::testing::ElementsAre("description", "name", "required", "schema"));
      EXPECT_EQ(p.at("name"), spec.params[j].name);
      EXPECT_EQ(p.at("description"), spec.params[j].description);
      // Wrapping the flag in json makes the comparison require a JSON boolean. A string "true" or
      // the number 1 would not match.
      EXPECT_EQ(p.at("required"), json(spec.params[j].required)) << spec.name << "." << p.at("name");
      // The parameter schema must hold only the type that schema_type derives from the reader.
      EXPECT_EQ(p.at("schema"), json({{"type", schema_type(spec.params[j].reader)}}));
    }
  }
}

// Counts every parameter entry in the document by schema type and counts those marked required.
TEST(OpenRpcDoc, ParameterEntriesByTypeAndRequiredFlag) {
  const json doc = openrpc_doc();
  std::map<std::string, int> by_type;
  int total = 0, required = 0;
  for (const json& m : doc.at("methods")) {
    for (const json& p : m.at("params")) {
      ++total;
      ++by_type[p.at("schema").at("type").get<std::string>()];
      ASSERT_TRUE(p.at("required").is_boolean());
      if (p.at("required").get<bool>()) ++required;
    }
  }
  // The counts follow from kExpectedMethods. Integer is 6 u32 (browser_create 2, viewport_set 2,
  // viewport_set_mobile 2) plus 3 u64 (timeout_ms twice, idle_ms) = 9. Boolean is headless plus
  // two full_page = 3, and number is device_scale_factor = 1. The remaining 110 are text, giving
  // 110+9+3+1 = 123.
  EXPECT_EQ(total, 123);
  EXPECT_EQ(by_type, (std::map<std::string, int>{
                         {"string", 110}, {"integer", 9}, {"boolean", 3}, {"number", 1}}));
  // browser_id 43 times, page_id 40, then 25 of the methods' own parameters.
  EXPECT_EQ(required, 43 + 40 + 25);
}

TEST(OpenRpcDoc, BrowserDestroyEntryWrittenCompactly) {
  // The full compact entry is pinned. This covers the generic result object and the ascending key
  // order at every level.
  EXPECT_EQ(entry_of(openrpc_doc(), "browser_destroy").dump(),
            R"({"description":"Destroy a browser instance and free resources","name":"browser_destroy",)"
            R"("params":[{"description":"Browser instance ID","name":"browser_id","required":true,)"
            R"("schema":{"type":"string"}}],"result":{"name":"result","schema":{"type":"object"}}})");
}

TEST(OpenRpcDoc, MethodsWithoutParametersHaveAnEmptyParamsArray) {
  const json doc = openrpc_doc();
  // These five have no parameters in kExpectedMethods. Their params must still be present as an
  // empty array rather than left out.
  for (const char* name : {"rpc.health", "rpc.discover", "browser_list", "browser_list_sessions",
                           "browser_get_activity"}) {
    const json& m = entry_of(doc, name);
    ASSERT_TRUE(m.contains("params")) << name;
    EXPECT_EQ(m.at("params"), json::array()) << name;
  }
}

TEST(OpenRpcDoc, NamedResultSchemas) {
  const json doc = openrpc_doc();
  EXPECT_EQ(entry_of(doc, "browser_list_sessions").at("result").dump(),
            R"({"name":"sessions_response","schema":{"properties":{"count":{"type":"integer"},)"
            R"("max":{"type":"integer"},"sessions":{"items":{"properties":{"browser_id":{"type":"string"},)"
            R"("pages":{"items":{"properties":{"page_id":{"type":"string"},"url":{"type":["string","null"]}},)"
            R"("type":"object"},"type":"array"}},"type":"object"},"type":"array"}},"type":"object"}})");
  // Both activity methods must produce this exact result, so the expected text is written once.
  const std::string activity =
      R"({"name":"activity_entries","schema":{"items":{"properties":{"args_summary":{"type":"string"},)"
      R"("browser_id":{"type":["string","null"]},"command":{"type":"string"},"timestamp":{"type":"string"}},)"
      R"("type":"object"},"type":"array"}})";
  EXPECT_EQ(entry_of(doc, "browser_get_activity").at("result").dump(), activity);
  EXPECT_EQ(entry_of(doc, "browser_get_session_activity").at("result").dump(), activity);

  const std::set<std::string> named = {"browser_list_sessions", "browser_get_activity",
                                       "browser_get_session_activity"};
  for (const json& m : doc.at("methods")) {
    // Every method except the three named ones must carry the generic result: an object schema
    // named "result".
    if (named.count(m.at("name").get<std::string>())) continue;
    EXPECT_EQ(m.at("result").dump(), R"({"name":"result","schema":{"type":"object"}})")
        << m.at("name");
  }
}

// Schemas say nothing beyond types, properties and items.
void expect_plain_schema(const json& schema, const std::string& where) {
  // ASSERT inside a void helper returns only from this call, so a non-object schema is reported
  // and the caller carries on. The helper recurses into items and into each property's schema,
  // extending the path in the message as it goes.
  ASSERT_TRUE(schema.is_object()) << where;
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& key = it.key();
    EXPECT_TRUE(key == "type" || key == "properties" || key == "items") << where << " has " << key;
    if (key == "items") expect_plain_schema(it.value(), where + ".items");
    if (key == "properties") {
      for (auto p = it.value().begin(); p != it.value().end(); ++p)
        expect_plain_schema(p.value(), where + "." + p.key());
    }
  }
}

TEST(OpenRpcDoc, SchemasCarryNoFurtherKeywords) {
  const json doc = openrpc_doc();
  for (const json& m : doc.at("methods")) {
    const std::string name = m.at("name");
    expect_plain_schema(m.at("result").at("schema"), name + ".result");
    // p.value("name", "") falls back to an empty string, so the message can still be built for an
    // entry without a name.
    for (const json& p : m.at("params")) expect_plain_schema(p.at("schema"), name + "." + p.value("name", ""));
  }
}

TEST(OpenRpcDoc, EmDashesAreTheRealCharacter) {
  const json doc = openrpc_doc();
  // This is compared against the explicit bytes written in the expected string.
  EXPECT_EQ(entry_of(doc, "rpc.health").at("description"),
            "Health check \xE2\x80\x94 returns service status");
  const std::string all = doc.dump();
  EXPECT_EQ(all.find(" - "), std::string::npos);
  EXPECT_EQ(all.find("\\u"), std::string::npos);  // written as UTF-8, not escaped
}

TEST(OpenRpcDoc, SameDocumentEveryTimeWhateverTheEnvironment) {
  const json first = openrpc_doc();
  const char* home = std::getenv("HOME");
  // The value is copied into a std::string because the pointer getenv returns may not stay valid
  // after setenv changes HOME.
  const std::string saved_home = home ? home : "";
  ::setenv("DALU_BROWSER_SERVER_SOCK", "/elsewhere/rpc.sock", 1);
  ::setenv("HOME", "/nonexistent-home", 1);
  const json second = openrpc_doc();
  ::unsetenv("DALU_BROWSER_SERVER_SOCK");
  // Both variables are restored before any check, so later tests see the environment unchanged
  // even when this one fails.
  if (home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.dump(), second.dump());
  // The server URL must keep the literal ${...} placeholder text. Equality alone would not show
  // that it was never expanded.
  EXPECT_NE(second.dump().find("${DALU_BROWSER_SERVER_SOCK:-${HOME}/"), std::string::npos);
}

TEST(OpenRpcDoc, LongDescriptionsAreWhole) {
  const json doc = openrpc_doc();
  // Whole descriptions are compared, so any cut at a length limit fails.
  EXPECT_EQ(entry_of(doc, "page_screenshot").at("description"),
            "Take a screenshot. Returns base64 data URI for small images, auto-saves to /tmp and "
            "returns file path for images over 100KB");
  // Index 2 is the expression, after browser_id and page_id.
  EXPECT_EQ(entry_of(doc, "js_evaluate_async").at("params")[2].at("description"),
            "JavaScript expression (can use await, e.g. 'return await fetch(...)')");
  EXPECT_EQ(entry_of(doc, "page_wait_for_network_idle").at("description"),
            "Wait for network activity to settle (no in-flight fetch/XHR for idle_ms)");
}

}  // namespace
}  // namespace dalu::rpc
