#pragma once
// The record callers hand to the sink, and how a record becomes a file path and a line.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "logsink/errors.hpp"

namespace dalu::logsink {

// Longest message the sink accepts, in bytes.
inline constexpr std::size_t kMaxMessageBytes = 2048;

// Level codes the event bridge uses.
inline constexpr std::uint8_t kLevelDebug = 0;  // trace and debug
inline constexpr std::uint8_t kLevelInfo = 10;
inline constexpr std::uint8_t kLevelWarn = 30;
inline constexpr std::uint8_t kLevelError = 254;

struct LogEntry {
  std::string src;                // dotted source: directory (at most three parts) and rate bucket
  std::vector<std::string> tags;  // possibly empty
  std::string message;            // UTF-8, at most kMaxMessageBytes
  std::uint32_t epoch_secs = 0;   // seconds since the epoch (UTC); 0 means "now"
  std::uint32_t aux = 0;          // written unchanged as the second field
  std::uint8_t level = 0;         // level code, third field
};

// Whole seconds since the epoch of a wall-clock time; 0 before 1970.
std::uint64_t epoch_seconds(std::chrono::system_clock::time_point t);

// The directory levels of a source: checks it and appends "/part" for each part to `dir`.
// Errors: InvalidSrc (empty, an empty part, a part holding '/' or '\'), SrcTooDeep (> 3 parts).
Result<void> append_source_dirs(std::string_view src, std::string& dir);

// The file name of a UTC day: "MM-DD.log". A time before 1970 counts as 1 January 1970.
std::string day_file_name(std::chrono::system_clock::time_point t);

// The record line: epoch, aux, level, tags, message; tab-separated, ended by a line feed.
// `now_secs` stands in for an epoch_secs of 0. Appended to `out`.
void append_record_line(const LogEntry& entry, std::uint64_t now_secs, std::string& out);

// The tags field: each tag without Unicode whitespace and ',', joined by ','; "-" when no tags.
void append_tags_field(const std::vector<std::string>& tags, std::string& out);

// The message field: tab -> blank, each line break (CRLF, LF, CR) -> "[BR]".
void append_message_field(std::string_view message, std::string& out);

}  // namespace dalu::logsink
