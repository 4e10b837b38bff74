#pragma once
// The log sink's error type and the small result type its fallible operations return.
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace dalu::logsink {

class LoggerError {
 public:
  enum class Kind {
    InvalidSrc,
    SrcTooDeep,
    Io,
    ChannelClosed,
    AlreadyShutdown,
    MessageTooLarge,
    RateLimited,
  };

  static LoggerError invalid_src(std::string src);
  static LoggerError src_too_deep(std::string src, std::uint64_t parts);
  static LoggerError io(std::error_code ec);
  static LoggerError channel_closed();
  static LoggerError already_shutdown();
  static LoggerError message_too_large(std::uint64_t len, std::uint64_t limit);
  static LoggerError rate_limited(std::string src, std::uint32_t retry_after_secs);

  Kind kind() const { return kind_; }
  // The source text (InvalidSrc, SrcTooDeep, RateLimited); empty otherwise.
  const std::string& src() const { return src_; }
  // parts (SrcTooDeep), len (MessageTooLarge), retry_after_secs (RateLimited).
  std::uint64_t number() const { return a_; }
  // limit (MessageTooLarge).
  std::uint64_t limit() const { return b_; }
  // The I/O error behind an Io error: its only cause. Other kinds have none.
  std::optional<std::error_code> cause() const;

  // The display text, e.g. "log src 'a.b.c.d' has 4 parts, max is 3".
  std::string to_string() const;
  // The debug form: the kind's name and its fields by name, e.g.
  // SrcTooDeep { src: "a.b.c.d", parts: 4 }.
  std::string debug_string() const;

  friend bool operator==(const LoggerError&, const LoggerError&) = default;

 private:
  LoggerError(Kind k, std::string src, std::uint64_t a, std::uint64_t b, std::error_code ec)
      : kind_(k), src_(std::move(src)), a_(a), b_(b), ec_(ec) {}

  Kind kind_;
  std::string src_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  std::error_code ec_;
};

// A value or a LoggerError.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(LoggerError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const LoggerError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, LoggerError> v_;
};

// Success or a LoggerError.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(LoggerError error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const LoggerError& error() const { return *error_; }

 private:
  std::optional<LoggerError> error_;
};

}  // namespace dalu::logsink
