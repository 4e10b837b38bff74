/*
 * Renders a protocol ExceptionDetails object as text by walking static schema tables. Each Record
 * lists its Members in output order with the protocol key, the written name, whether the member is
 * required, and whether its value is plain, a nested record or a list of records. write_record
 * writes the members, and write_member_value chooses between plain JSON text and recursion.
 * render_exception_details starts the walk at ExceptionDetails with depth zero.
 */
#include "browser/exception_text.hpp"

#include <span>
#include <string_view>

#include "jsonread/dump.hpp"

namespace dalu::browser {

using nlohmann::json;

namespace {

// Declared ahead so that Member can point at a nested Record.
struct Record;

enum class Kind { value, record, record_list };

struct Member {
  std::string_view key;   // the protocol's member name
  std::string_view name;  // as written
  bool required;
  Kind kind;
  const Record* record = nullptr;
};

struct Record {
  std::string_view name;
  std::span<const Member> members;
};

// Declared before its definition because StackTrace's own parent member refers back to it.
extern const Record kStackTrace;

constexpr Member kCallFrameMembers[] = {
    {"functionName", "function_name", true, Kind::value},
    {"scriptId", "script_id", true, Kind::value},
    {"url", "url", true, Kind::value},
    {"lineNumber", "line_number", true, Kind::value},
    {"columnNumber", "column_number", true, Kind::value},
};
constexpr Record kCallFrame{"CallFrame", kCallFrameMembers};

constexpr Member kStackTraceIdMembers[] = {
    {"id", "id", true, Kind::value},
    {"debuggerId", "debugger_id", false, Kind::value},
};
constexpr Record kStackTraceId{"StackTraceId", kStackTraceIdMembers};

constexpr Member kStackTraceMembers[] = {
    {"description", "description", false, Kind::value},
    {"callFrames", "call_frames", true, Kind::record_list, &kCallFrame},
    {"parent", "parent", false, Kind::record, &kStackTrace},
    {"parentId", "parent_id", false, Kind::record, &kStackTraceId},
};
constexpr Record kStackTrace{"StackTrace", kStackTraceMembers};

constexpr Member kRemoteObjectMembers[] = {
    {"type", "type", true, Kind::value},
    {"subtype", "subtype", false, Kind::value},
    {"className", "class_name", false, Kind::value},
    {"value", "value", false, Kind::value},
    {"unserializableValue", "unserializable_value", false, Kind::value},
    {"description", "description", false, Kind::value},
    {"deepSerializedValue", "deep_serialized_value", false, Kind::value},
    {"objectId", "object_id", false, Kind::value},
    {"preview", "preview", false, Kind::value},
    {"customPreview", "custom_preview", false, Kind::value},
};
constexpr Record kRemoteObject{"RemoteObject", kRemoteObjectMembers};

constexpr Member kExceptionDetailsMembers[] = {
    {"exceptionId", "exception_id", true, Kind::value},
    {"text", "text", true, Kind::value},
    {"lineNumber", "line_number", true, Kind::value},
    {"columnNumber", "column_number", true, Kind::value},
    {"scriptId", "script_id", false, Kind::value},
    {"url", "url", false, Kind::value},
    {"stackTrace", "stack_trace", false, Kind::record, &kStackTrace},
    {"exception", "exception", false, Kind::record, &kRemoteObject},
    {"executionContextId", "execution_context_id", false, Kind::value},
    {"exceptionMetaData", "exception_meta_data", false, Kind::value},
};
constexpr Record kExceptionDetails{"ExceptionDetails", kExceptionDetailsMembers};

void write_value(std::string& out, const json& value) {
  out += jsonread::dump_lossy(value);
}

void write_record(std::string& out, const Record& record, const json& value, int depth);

// Falls back to plain JSON text for value members, for a record member whose value is not an
// object, for a list member whose value is not an array, and past depth 32. That depth limit
// bounds the recursion through nested parent stack traces.
void write_member_value(std::string& out, const Member& m, const json& value, int depth) {
  if (m.kind == Kind::value || (m.kind == Kind::record && !value.is_object()) ||
      (m.kind == Kind::record_list && !value.is_array()) || depth > 32) {
    write_value(out, value);
    return;
  }
  if (m.kind == Kind::record) {
    write_record(out, *m.record, value, depth + 1);
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& item : value) {
    if (!first) out += ", ";
    first = false;
    // List items that are not objects are written as plain JSON, giving for example [1, CallFrame
    // { ... }].
    if (item.is_object()) {
      write_record(out, *m.record, item, depth + 1);
    } else {
      write_value(out, item);
    }
  }
  out += ']';
}

void write_record(std::string& out, const Record& record, const json& value, int depth) {
  out += record.name;
  out += " { ";
  bool first = true;
  for (const Member& m : record.members) {
    if (!first) out += ", ";
    first = false;
    out += m.name;
    out += ": ";
    auto it = value.find(m.key);
    const bool present = it != value.end();
    // An optional member is written None when absent and Some(...) when present, even when the
    // present value is null.
    if (!m.required) {
      if (!present) {
        out += "None";
        continue;
      }
      out += "Some(";
      write_member_value(out, m, *it, depth);
      out += ')';
    } else if (present) {
      write_member_value(out, m, *it, depth);
    } else {
      out += "None";
    }
  }
  out += " }";
}

}  // namespace

std::string render_exception_details(const json& details) {
  std::string out;
  // A top-level value that is not an object, such as a string, is written as its JSON text with no
  // record name.
  if (!details.is_object()) {
    write_value(out, details);
    return out;
  }
  write_record(out, kExceptionDetails, details, 0);
  return out;
}

}  // namespace dalu::browser
