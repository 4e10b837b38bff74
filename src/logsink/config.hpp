#pragma once
// Configuration of the log sink, with the defaults the service runs with.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace dalu::logsink {

struct LoggerConfig {
  // Directory under which every log file lives.
  std::filesystem::path root;
  // When not empty: a directory (an ancestor of, or equal to, root) in a shared place such as
  // /tmp. The writer creates it and everything beneath it for this user alone (0700) and refuses
  // to write beneath it unless it is a real directory owned by this user.
  std::filesystem::path owner_only_base;
  // Tokens added per second to each source's bucket; absent or 0 turns the rate limit off.
  std::optional<std::uint32_t> rate_per_sec = 100;
  // Records the queue to the writer thread holds; 0 hands a record over only while the writer
  // waits for one.
  std::uint64_t channel_capacity = 100000;
  // Quiet milliseconds after which the writer flushes its files (0 counts as 1).
  std::uint64_t flush_interval_ms = 100;
  // Write buffer of each open file.
  std::uint64_t buffer_bytes = 256 * 1024;
  // Files the writer holds open at once.
  std::uint64_t max_open_files = 128;
  // Size at which a log file is rotated.
  std::uint64_t rotate_bytes = 256ull * 1024 * 1024;
  // Rotated copies kept per log file; 0 closes the file at the limit without renaming.
  std::uint64_t rotate_keep = 8;
  // Sources the rate limiter tracks at once (0 counts as 1).
  std::uint64_t max_sources = 4096;
  // Capacity of each source's bucket and the tokens a new bucket starts with (0 counts as 1).
  std::uint32_t burst = 200;
  // Seconds a source may stay out of tokens before it is blocked (0 counts as 1).
  std::uint32_t grace_secs = 3;
  // Seconds a blocked source stays blocked (0 counts as 1).
  std::uint32_t block_secs = 30;
  // Whether the writer syncs its files to disk when it stops.
  bool fsync_on_exit = false;

  // The defaults, with the root under the user's home directory. Never fails.
  static LoggerConfig defaults();
};

// Where the logs go for a HOME value (nullptr when unset) and the passwd entry's home directory
// (nullopt when the look-up failed): HOME when set and not empty, else the passwd home when not
// empty, else /tmp; then "dalu/var/logs" beneath it. Under the /tmp fallback the base /tmp/dalu
// is returned as owner_only_base.
struct LogRoot {
  std::filesystem::path root;
  std::filesystem::path owner_only_base;
};
LogRoot resolve_log_root(const char* home_env, const std::optional<std::string>& passwd_home);

// The home directory of the real user's passwd entry, when the look-up succeeds.
std::optional<std::string> passwd_home_dir();

// The n-th rotated copy of a log file: the path's text, ".", n ("06-15.log" -> "06-15.log.3").
std::filesystem::path rotated_path(const std::filesystem::path& path, std::uint64_t n);

}  // namespace dalu::logsink
