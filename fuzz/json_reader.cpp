// The reader of outside JSON under every policy. Input: the first byte picks the policy (depth
// check, duplicates, "-0" kind, and a small or the usual depth limit); the rest is the text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "jsonread/layout.hpp"
#include "jsonread/reader.hpp"

namespace {

using namespace dalu::jsonread;
using nlohmann::json;

// Deepest nesting of a value built by the reader.
std::size_t depth_of(const json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

// Values equal with floats told apart by their sign too (so -0.0 and 0.0 differ) and floats from
// integers; a signed and an unsigned integer of the same value are the same ("-0" is a signed 0
// that dumps as "0").
bool same(const json& a, const json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  Policy policy;
  policy.depth_check = (pick & 1) ? DepthCheck::before_reading : DepthCheck::while_reading;
  policy.duplicates = (pick & 2) ? Duplicates::refuse : Duplicates::last_wins;
  policy.negative_zero_as_float = (pick & 4) != 0;
  if (pick & 8) policy.max_depth = (pick >> 4) + 1;

  Failure why;
  auto value = read(text, policy, &why);
  // A refusal always says what and where; an acceptance says nothing.
  FUZZ_CHECK(value.has_value() == (why.fault == Fault::none));
  if (!value) {
    FUZZ_CHECK(why.offset <= text.size());
    if (why.fault == Fault::too_deep) FUZZ_CHECK(nesting_depth(strip_bom(text)) > policy.max_depth);
    if (why.fault == Fault::duplicate_member) FUZZ_CHECK(policy.duplicates == Duplicates::refuse);
  } else {
    FUZZ_CHECK(depth_of(*value) <= policy.max_depth);
    // The JSON library takes a NUL byte outside a string as the end of the text, so what follows
    // one is never read.
    FUZZ_CHECK(nesting_depth(strip_bom(text).substr(0, strip_bom(text).find('\0'))) <= policy.max_depth);
    // What the reader accepts, the JSON library accepts too, and (last member wins, number kinds
    // aside) reads the same; the value dumps and reads back to itself.
    json plain = json::parse(text, nullptr, false);
    FUZZ_CHECK(!plain.is_discarded());
    if (!policy.negative_zero_as_float) FUZZ_CHECK(same(plain, *value));
    auto again = read(value->dump(), policy);
    FUZZ_CHECK(again.has_value() && same(*again, *value));
    // Last-wins and refusing differ only on documents with a repeated member.
    Policy other = policy;
    other.duplicates = policy.duplicates == Duplicates::refuse ? Duplicates::last_wins : Duplicates::refuse;
    Failure other_why;
    auto other_value = read(text, other, &other_why);
    if (other_value) FUZZ_CHECK(same(*other_value, *value));
    else FUZZ_CHECK(other_why.fault == Fault::duplicate_member);
  }

  // The repairing path: a text the plain read accepts is read the same and left alone; whatever
  // it repairs has the same length, and a repair leaves nothing to repair.
  std::string copy(text);
  Failure repair_why;
  auto repaired = read_repairing(copy, policy, &repair_why);
  FUZZ_CHECK(copy.size() == text.size());
  if (value) {
    FUZZ_CHECK(repaired.has_value() && same(*repaired, *value));
    FUZZ_CHECK(copy == text);
  }
  if (repair_why.fault == Fault::too_deep) FUZZ_CHECK(copy == text);
  std::string once(text);
  repair_lone_surrogates(once);
  FUZZ_CHECK(once.size() == text.size() && !repair_lone_surrogates(once));
  return 0;
}
