#pragma once
// The bounded in-memory log of recent tool calls.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dalu::browser {

struct ActivityEntry {
  std::chrono::system_clock::time_point timestamp;
  std::optional<std::string> browser_id;
  std::optional<std::string> page_id;
  std::string command;
  std::string args_summary;
};

class ActivityLog {
 public:
  explicit ActivityLog(std::size_t max_entries);

  void log(std::string browser_id, std::optional<std::string> page_id, std::string command,
           std::string args_summary);
  std::vector<ActivityEntry> entries() const;  // oldest first
  std::size_t max_entries() const { return max_entries_; }

 private:
  mutable std::mutex mutex_;
  std::deque<ActivityEntry> entries_;
  std::size_t max_entries_;
};

// Entries whose browser_id equals `browser_id` byte for byte, in the given order.
std::vector<ActivityEntry> entries_for_browser(std::vector<ActivityEntry> entries, std::string_view browser_id);

// Compact JSON array, each object's keys in declared order (the HTTP views).
std::string activity_to_direct_json(const std::vector<ActivityEntry>& entries);
// Generic JSON value (keys ascending), for JSON-RPC results.
nlohmann::json activity_to_json_value(const std::vector<ActivityEntry>& entries);

// RFC 3339 in UTC with a fraction of 0, 3, 6 or 9 digits as the nanoseconds call for, ending in Z.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace dalu::browser
