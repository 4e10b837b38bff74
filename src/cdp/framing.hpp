#pragma once
// The pure steps of reading the browser's pipe: splitting the byte stream into messages (each
// ended by a NUL byte, arriving in chunks of any size) and reading one message's text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dalu::cdp {

// Browser messages can nest deeply (page values returned by value); beyond this they are refused.
inline constexpr std::size_t kMaxMessageDepth = 2000;

// Collects bytes until a NUL ends a message. Bytes after the last NUL wait for the next chunk.
class MessageFramer {
 public:
  // Appends `bytes` and calls `on_message(std::string& text)` for every message it completes,
  // in order. The text is the callback's to change.
  template <class OnMessage>
  void feed(std::string_view bytes, OnMessage&& on_message) {
    buffer_.append(bytes.data(), bytes.size());
    std::size_t start = 0;
    for (;;) {
      auto nul = buffer_.find('\0', scanned_);
      if (nul == std::string::npos) break;
      std::string text = buffer_.substr(start, nul - start);
      on_message(text);
      start = nul + 1;
      scanned_ = start;
    }
    if (start > 0) buffer_.erase(0, start);
    // What is left holds no NUL: the next search starts after it.
    scanned_ = buffer_.size();
  }

  // Bytes of the message still incomplete.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;
};

// One message read: a JSON object, or nothing (`value` discarded) for text that is not one, with
// the command id read from the start of such text when it has one.
struct BrowserMessage {
  nlohmann::json value;
  std::optional<std::int64_t> unreadable_id;
};

// The id of a message that could not be parsed, read from its start: {"id":N,... (at most 18
// digits).
std::optional<std::int64_t> leading_id(std::string_view text);

// Parses one message (repairing lone surrogate escapes, refusing nesting deeper than
// kMaxMessageDepth). May change `text` in place.
BrowserMessage read_browser_message(std::string& text);

}  // namespace dalu::cdp
