/*
 * Builds the OpenRPC document from the method table. openrpc_doc sets the fixed version, info and
 * single server entry, then turns every MethodSpec into a method entry in table order through
 * method_entry. method_entry picks the result name and schema from the row's ResultShape.
 * Parameters come from each row's ParamSpec list, with their JSON type given by schema_type of the
 * reader. Nothing is cached, so each call rebuilds the whole value.
 */
#include "rpc/openrpc.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/method_table.hpp"

namespace dalu::rpc {
namespace {

using nlohmann::json;

constexpr const char* kOpenRpcVersion = "1.2.6";
// DALU_VERSION must be defined at build time as something a const char* can hold, such as a string
// literal.
constexpr const char* kServiceVersion = DALU_VERSION;  // the service's version, as in /health

// The socket path in shell notation: the document names the default socket a client finds, and
// lets DALU_BROWSER_SERVER_SOCK point elsewhere. The service itself never expands it.
constexpr const char* kServerUrl =
    "unix://${DALU_BROWSER_SERVER_SOCK:-${HOME}/dalu/var/sockets/dalu_browser/rpc.sock}/rpc";

json type_schema(const char* type) { return json{{"type", type}}; }

// A value that may be a string or JSON null; the page url and an activity entry's browser_id are
// advertised this way.
json nullable_string() { return json{{"type", json::array({"string", "null"})}}; }

// "required" states what the dispatcher enforces: a call without a required parameter is refused
// with -32602 "missing <name>", so the document marks exactly those parameters required.
json param(const ParamSpec& spec) {
  return json{{"name", spec.name},
              {"description", spec.description},
              {"required", spec.required},
              {"schema", json{{"type", schema_type(spec.reader)}}}};
}

// Parameters keep the row's order. result_name and result_schema form the result object, for
// example "result" with {"type":"object"} for a generic row.
json method_with_result(const MethodSpec& spec, std::string result_name, json result_schema) {
  json params = json::array();
  for (const ParamSpec& p : spec.params) params.push_back(param(p));
  return json{{"name", spec.name},
              {"description", spec.description},
              {"params", std::move(params)},
              {"result", json{{"name", std::move(result_name)}, {"schema", std::move(result_schema)}}}};
}

json method(const MethodSpec& spec) { return method_with_result(spec, "result", type_schema("object")); }

json sessions_schema() {
  json page = {{"type", "object"},
               {"properties", {{"page_id", type_schema("string")}, {"url", nullable_string()}}}};
  json session = {{"type", "object"},
                  {"properties",
                   {{"browser_id", type_schema("string")},
                    {"pages", {{"type", "array"}, {"items", std::move(page)}}}}}};
  // The sessions view has integer count and max fields and a list of sessions. Each session has
  // its browser_id and its pages, each with a page_id and a nullable url.
  return json{{"type", "object"},
              {"properties",
               {{"count", type_schema("integer")},
                {"max", type_schema("integer")},
                {"sessions", {{"type", "array"}, {"items", std::move(session)}}}}}};
}

json activity_schema() {
  json entry = {{"type", "object"},
                {"properties",
                 {{"args_summary", type_schema("string")},
                  {"browser_id", nullable_string()},
                  {"command", type_schema("string")},
                  {"timestamp", type_schema("string")}}}};
  return json{{"type", "array"}, {"items", std::move(entry)}};
}

json method_entry(const MethodSpec& spec) {
  // generic breaks out of the switch to the shared fallback below, which any other value also
  // reaches.
  switch (spec.result) {
    case ResultShape::sessions:
      return method_with_result(spec, "sessions_response", sessions_schema());
    case ResultShape::activity:
      return method_with_result(spec, "activity_entries", activity_schema());
    case ResultShape::generic:
      break;
  }
  return method(spec);
}

}  // namespace

json openrpc_doc() {
  json doc = json::object();
  doc["openrpc"] = kOpenRpcVersion;
  doc["info"] = json{{"title", "Dalu Browser MCP"},
                     {"description",
                      "Headless browser automation via MCP \u2014 control Chrome programmatically"},
                     {"version", kServiceVersion}};
  doc["servers"] = json::array({json{{"name", "Dalu Browser Server (Unix Socket)"}, {"url", kServerUrl}}});
  json methods = json::array();
  // The methods array keeps method_table order, while the keys of every object, doc included, come
  // out in ascending order because json stores objects sorted.
  for (const MethodSpec& spec : method_table()) methods.push_back(method_entry(spec));
  doc["methods"] = std::move(methods);
  return doc;
}

}  // namespace dalu::rpc
