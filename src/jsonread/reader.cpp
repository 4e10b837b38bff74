#include "jsonread/reader.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "jsonread/scan.hpp"

namespace dalu::jsonread {
namespace {

using nlohmann::json;

// Builds the value from the JSON library's SAX events, like its own DOM reader, and applies the
// policy on the way: nesting depth, duplicate member names and the kind of "-0".
class Builder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  Builder(json& root, const Policy& policy) : root_(root), policy_(policy) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) {
    // "-0" is the only text the library reads as a signed integer of value 0.
    if (v == 0 && policy_.negative_zero_as_float) return put(-0.0);
    return put(v);
  }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) {
    // A long string is taken over from the lexer rather than copied (a screenshot is megabytes);
    // a short one is copied, so the lexer keeps its buffer for the next.
    if (v.size() >= kTakeOver) return put(std::move(v));
    return put(v);
  }
  bool binary(binary_t& v) { return put(std::move(v)); }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool key(string_t& name) {
    // Copied, not taken over: the lexer keeps its buffer for the next token.
    auto [it, added] = stack_.back().object->try_emplace(name);
    if (!added && policy_.duplicates == Duplicates::refuse) {
      duplicate_ = it->first;
      return false;
    }
    ++names_;
    slot_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const json::exception& ex) {
    position_ = position;
    error_ = ex.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::optional<std::string>& duplicate() const { return duplicate_; }
  std::size_t names() const { return names_; }  // member names read before a duplicate
  std::size_t position() const { return position_; }
  std::string& error() { return error_; }

 private:
  static constexpr std::size_t kTakeOver = 4096;

  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }

  template <class V>
  json* place(V&& v) {
    if (stack_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    if (auto* items = stack_.back().array) {
      items->emplace_back(std::forward<V>(v));
      return &items->back();
    }
    *slot_ = json(std::forward<V>(v));
    return slot_;
  }

  bool open(json::value_t kind) {
    if (stack_.size() >= policy_.max_depth) {
      too_deep_ = true;
      return false;
    }
    json* container = place(kind);
    stack_.push_back(Level{container->get_ptr<json::array_t*>(), container->get_ptr<json::object_t*>()});
    return true;
  }

  // One open container: exactly one of the two is set.
  struct Level {
    json::array_t* array;
    json::object_t* object;
  };

  json& root_;
  const Policy& policy_;
  std::vector<Level> stack_;
  json* slot_ = nullptr;  // the member whose name was read last
  bool too_deep_ = false;
  std::optional<std::string> duplicate_;
  std::size_t names_ = 0;
  std::size_t position_ = 0;
  std::string error_;
};

void fail(Failure* why, Fault fault, std::size_t offset, std::string text = {}) {
  if (why) *why = Failure{fault, offset, std::move(text)};
}

}  // namespace

std::optional<json> read(std::string_view text, const Policy& policy, Failure* why) {
  if (policy.depth_check == DepthCheck::before_reading) {
    if (auto at = scan::brackets(text, policy.max_depth)) {
      fail(why, Fault::too_deep, *at);
      return std::nullopt;
    }
  }
  json root;
  Builder builder(root, policy);
  bool ok = false;
  try {
    ok = json::sax_parse(text.data(), text.data() + text.size(), &builder, json::input_format_t::json, true, false);
  } catch (const std::exception& e) {  // building can still run out of memory
    fail(why, Fault::syntax, 0, e.what());
    return std::nullopt;
  }
  if (ok) return root;
  if (builder.too_deep()) {
    // The text before the fault is well formed, so the bracket scan finds the same place.
    fail(why, Fault::too_deep, scan::brackets(text, policy.max_depth).value_or(text.size()));
  } else if (builder.duplicate()) {
    fail(why, Fault::duplicate_member, scan::member_name_at(text, builder.names()), *builder.duplicate());
  } else {
    const std::size_t position = builder.position();
    fail(why, Fault::syntax, position > 0 ? position - 1 : 0, std::move(builder.error()));
  }
  return std::nullopt;
}

std::optional<json> read_repairing(std::string& text, const Policy& policy, Failure* why) {
  Failure local;
  Failure& failure = why ? *why : local;
  auto value = read(text, policy, &failure);
  if (value || failure.fault != Fault::syntax) return value;
  // A text too deep is refused as such and left untouched, whatever fault came first.
  if (auto at = scan::brackets(text, policy.max_depth)) {
    failure = Failure{Fault::too_deep, *at, {}};
  } else if (repair_lone_surrogates(text)) {
    value = read(text, policy, &failure);
  }
  return value;
}

std::string_view strip_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the \uXXXX escape starting at text[pos] (the backslash), or -1.
int escape_at(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int h = hex_value(text[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool is_high(int v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low(int v) { return v >= 0xDC00 && v <= 0xDFFF; }

}  // namespace

bool repair_lone_surrogates(std::string& text) {
  // Fast path: no escape of the D800-DFFF range at all.
  bool any = false;
  for (std::size_t p = text.find("\\u"); p != std::string::npos; p = text.find("\\u", p + 2)) {
    if (p + 2 < text.size() && (text[p + 2] == 'd' || text[p + 2] == 'D')) {
      any = true;
      break;
    }
  }
  if (!any) return false;

  bool replaced = false;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= text.size()) break;
    if (text[i + 1] != 'u') {
      ++i;  // the escaped character
      continue;
    }
    const int v = escape_at(text, i);
    if (v < 0) {
      i += 1;
      continue;
    }
    if (is_high(v)) {
      const int next = escape_at(text, i + 6);
      if (next >= 0 && is_low(next)) {
        i += 11;  // a valid pair
        continue;
      }
    }
    if (is_high(v) || is_low(v)) {
      text.replace(i, 6, "\\ufffd");
      replaced = true;
    }
    i += 5;
  }
  return replaced;
}

}  // namespace dalu::jsonread
