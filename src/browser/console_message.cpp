/*
 * Parses a list of captured console calls all-or-nothing: read_one accepts one object with string
 * level and text and an unsigned integer timestamp, so a negative or fractional timestamp fails.
 * from_json gives up on the whole array at the first element that fails, and to_json writes one
 * message back with its keys in a fixed order.
 */
#include "browser/console_message.hpp"

#include <optional>

namespace dalu::browser {

using nlohmann::json;

namespace {

std::optional<ConsoleMessage> read_one(const json& item) {
  if (!item.is_object()) return std::nullopt;
  auto level = item.find("level");
  auto text = item.find("text");
  auto timestamp = item.find("timestamp");
  if (level == item.end() || !level->is_string()) return std::nullopt;
  if (text == item.end() || !text->is_string()) return std::nullopt;
  if (timestamp == item.end() || !timestamp->is_number_unsigned()) return std::nullopt;
  return ConsoleMessage{level->get<std::string>(), text->get<std::string>(), timestamp->get<std::uint64_t>()};
}

}  // namespace

std::vector<ConsoleMessage> ConsoleMessage::from_json(const json& value) {
  std::vector<ConsoleMessage> messages;
  if (!value.is_array()) return messages;
  messages.reserve(value.size());
  for (const json& item : value) {
    auto message = read_one(item);
    // Returning {} rather than messages discards the elements already read, so a bad third element
    // out of five still yields an empty list.
    if (!message) return {};
    messages.push_back(std::move(*message));
  }
  return messages;
}

nlohmann::ordered_json ConsoleMessage::to_json() const {
  nlohmann::ordered_json out;
  out["level"] = level;
  out["text"] = text;
  out["timestamp"] = timestamp;
  return out;
}

}  // namespace dalu::browser
