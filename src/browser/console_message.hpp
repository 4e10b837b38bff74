#pragma once
// One console call captured in a page: which console method, its arguments as one text, and the
// page's Date.now() at the call.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dalu::browser {

struct ConsoleMessage {
  std::string level;
  std::string text;
  std::uint64_t timestamp = 0;

  // An array of objects with `level` and `text` (strings) and `timestamp` (a non-negative JSON
  // integer); other members are ignored. Anything else, in any element, reads as an empty list.
  static std::vector<ConsoleMessage> from_json(const nlohmann::json& value);

  // {"level", "text", "timestamp"} in this order.
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const ConsoleMessage&, const ConsoleMessage&) = default;
};

}  // namespace dalu::browser
