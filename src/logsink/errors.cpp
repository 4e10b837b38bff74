/*
 * Builds LoggerError values and renders them as text. Each factory fills the shared fields by
 * kind: src_ holds the source text, a_ the part count, length or retry seconds, b_ only the
 * message limit and ec_ only the I/O error. Unused fields stay empty or zero, so the defaulted
 * equality compares two errors of one kind by their meaningful fields alone.
 */
#include "logsink/errors.hpp"

#include <fmt/format.h>

namespace dalu::logsink {

LoggerError LoggerError::invalid_src(std::string src) { return {Kind::InvalidSrc, std::move(src), 0, 0, {}}; }

LoggerError LoggerError::src_too_deep(std::string src, std::uint64_t parts) {
  return {Kind::SrcTooDeep, std::move(src), parts, 0, {}};
}

LoggerError LoggerError::io(std::error_code ec) { return {Kind::Io, {}, 0, 0, ec}; }

LoggerError LoggerError::channel_closed() { return {Kind::ChannelClosed, {}, 0, 0, {}}; }

LoggerError LoggerError::already_shutdown() { return {Kind::AlreadyShutdown, {}, 0, 0, {}}; }

LoggerError LoggerError::message_too_large(std::uint64_t len, std::uint64_t limit) {
  return {Kind::MessageTooLarge, {}, len, limit, {}};
}

LoggerError LoggerError::rate_limited(std::string src, std::uint32_t retry_after_secs) {
  return {Kind::RateLimited, std::move(src), retry_after_secs, 0, {}};
}

// The optional is engaged for every Io error, whatever ec_ holds, and empty for every other kind.
std::optional<std::error_code> LoggerError::cause() const {
  if (kind_ == Kind::Io) return ec_;
  return std::nullopt;
}

std::string LoggerError::to_string() const {
  switch (kind_) {
    case Kind::InvalidSrc: return fmt::format("invalid log src '{}'", src_);
    case Kind::SrcTooDeep: return fmt::format("log src '{}' has {} parts, max is 3", src_, a_);
    case Kind::Io: return fmt::format("logger I/O error: {}", ec_.message());
    case Kind::ChannelClosed: return "logger channel closed";
    case Kind::AlreadyShutdown: return "logger already shut down";
    case Kind::MessageTooLarge: return fmt::format("log message too large: {} bytes (max {})", a_, b_);
    case Kind::RateLimited:
      return fmt::format("log source '{}' rate-limited (retry after {}s)", src_, a_);
  }
  // Reached only when kind_ holds a value outside the enumerators; the result is then empty.
  return {};
}

// Unlike to_string, this form quotes the source with fmt's debug specifier, so quotes and control
// characters in a source come out escaped.
std::string LoggerError::debug_string() const {
  switch (kind_) {
    case Kind::InvalidSrc: return fmt::format("InvalidSrc({:?})", src_);
    case Kind::SrcTooDeep: return fmt::format("SrcTooDeep {{ src: {:?}, parts: {} }}", src_, a_);
    case Kind::Io:
      return fmt::format("Io(Os {{ code: {}, message: {:?} }})", ec_.value(), ec_.message());
    case Kind::ChannelClosed: return "ChannelClosed";
    case Kind::AlreadyShutdown: return "AlreadyShutdown";
    case Kind::MessageTooLarge: return fmt::format("MessageTooLarge {{ len: {}, limit: {} }}", a_, b_);
    case Kind::RateLimited:
      return fmt::format("RateLimited {{ src: {:?}, retry_after_secs: {} }}", src_, a_);
  }
  return {};
}

}  // namespace dalu::logsink
