#pragma once
// The one table of the JSON-RPC methods. The dispatcher takes its method names, parameter names,
// readers and required flags from here, and the OpenRPC document is generated from the same rows,
// so the two cannot drift apart. Rows stand in the order the document lists them.
#include <cstddef>
#include <string_view>
#include <vector>

namespace dalu::rpc {

// One value per method, in table order: method_table()[static_cast<size_t>(id)].id == id.
// Dispatch on this rather than on name strings so a misspelt method cannot compile.
enum class MethodId {
  rpc_health,
  rpc_discover,
  browser_create,
  browser_destroy,
  browser_list,
  browser_list_sessions,
  browser_get_activity,
  browser_get_session_activity,
  page_create,
  page_navigate,
  page_navigate_back,
  page_navigate_forward,
  page_content,
  page_title,
  page_url,
  page_close,
  page_screenshot,
  page_screenshot_save,
  page_pdf,
  element_click,
  element_type,
  element_hover,
  element_wait,
  element_info,
  element_get_value,
  element_set_value,
  element_drag_drop,
  js_execute,
  js_evaluate,
  js_evaluate_async,
  key_press,
  file_upload,
  viewport_set,
  viewport_set_mobile,
  page_wait_for_network_idle,
  network_install,
  network_requests,
  network_clear,
  console_install,
  console_messages,
  console_clear,
  cookies_get,
  cookies_get_all,
  cookies_set,
  cookies_delete,
  dialog_accept,
  dialog_dismiss,
  accessibility_snapshot,
  accessibility_tree,
};

inline constexpr std::size_t kMethodCount = 49;

// Which parameter reader takes the value out of `params`; it also fixes the advertised JSON type.
enum class ParamReader {
  text,     // text_param: a JSON string                          -> "string"
  boolean,  // bool_param: JSON true or false                     -> "boolean"
  u32,      // u32_param: non-negative integer, low 32 bits       -> "integer"
  u64,      // u64_param: non-negative integer                    -> "integer"
  f64,      // number_param: any JSON number                      -> "number"
};

// The JSON Schema type name a reader accepts: "string", "boolean", "integer" or "number".
std::string_view schema_type(ParamReader reader);

struct ParamSpec {
  std::string_view name;  // the key in the request's `params` object
  ParamReader reader;
  // A required parameter that its reader does not find ends the call with -32602 "missing <name>".
  // Within a method every required parameter comes before every optional one, so reading the
  // parameters in table order reports the first missing one in the dispatcher's reading order.
  bool required;
  std::string_view description;
};

// The shape of the method's result as the document advertises it.
enum class ResultShape {
  generic,  // "result": {"type": "object"}
  sessions,  // "sessions_response": the sessions view
  activity,  // "activity_entries": an array of activity entries
};

struct MethodSpec {
  MethodId id;
  std::string_view name;  // the JSON-RPC method name, matched byte for byte
  std::string_view description;
  std::vector<ParamSpec> params;  // in the document's order
  ResultShape result;

  // The parameter of that name, or nullptr.
  const ParamSpec* param(std::string_view param_name) const;
};

// All 49 methods in document order. Built once; safe to read from any thread.
const std::vector<MethodSpec>& method_table();

// Exact, case-sensitive look-up by name (no trimming); nullptr for an unknown method.
const MethodSpec* find_method(std::string_view name);

// The row of a method id.
const MethodSpec& method_spec(MethodId id);

}  // namespace dalu::rpc
