/*
 * Holds tool-call entries in a mutex-guarded deque that drops its oldest entries at the cap, and
 * turns copied snapshots into JSON. entries() copies under the lock, so filtering and formatting
 * never hold it.
 */
#include "browser/activity.hpp"

#include <ctime>

#include "jsonread/dump.hpp"

namespace dalu::browser {

ActivityLog::ActivityLog(std::size_t max_entries) : max_entries_(max_entries) {}

void ActivityLog::log(std::string browser_id, std::optional<std::string> page_id, std::string command,
                      std::string args_summary) {
  // The entry is built and the clock read before locking, which keeps the critical section to the
  // trim and push.
  ActivityEntry entry{std::chrono::system_clock::now(), std::move(browser_id), std::move(page_id), std::move(command),
                      std::move(args_summary)};
  std::lock_guard lock(mutex_);
  // A cap of zero keeps nothing.
  if (max_entries_ == 0) return;
  while (entries_.size() >= max_entries_) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::vector<ActivityEntry> ActivityLog::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

// Takes the copy by value and moves matches out of it; an entry with no browser_id never matches.
std::vector<ActivityEntry> entries_for_browser(std::vector<ActivityEntry> entries, std::string_view browser_id) {
  std::vector<ActivityEntry> out;
  for (auto& e : entries) {
    if (e.browser_id && *e.browser_id == browser_id) out.push_back(std::move(e));
  }
  return out;
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns_total / 1'000'000'000;
  auto nanos = ns_total % 1'000'000'000;
  // Makes the split a floor: -1.5 s gives -1,500,000,000 ns, first secs -1 and nanos -500,000,000,
  // then secs -2 and nanos 500,000,000, printed as 23:59:58.500.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  char frac[16];
  if (nanos == 0) {
  } else if (nanos % 1'000'000 == 0) {
    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    out += frac;
  } else if (nanos % 1000 == 0) {
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
    out += frac;
  } else {
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    out += frac;
  }
  out += 'Z';
  return out;
}

namespace {

template <class Json>
Json entry_object(const ActivityEntry& e) {
  Json o = Json::object();
  o["timestamp"] = format_rfc3339_utc(e.timestamp);
  if (e.browser_id) o["browser_id"] = *e.browser_id;
  if (e.page_id) o["page_id"] = *e.page_id;
  o["command"] = e.command;
  o["args_summary"] = e.args_summary;
  return o;
}

}  // namespace

std::string activity_to_direct_json(const std::vector<ActivityEntry>& entries) {
  // ordered_json keeps insertion order (timestamp, browser_id, page_id, command, args_summary);
  // absent ids are left out, not written as null.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& e : entries) array.push_back(entry_object<nlohmann::ordered_json>(e));
  return jsonread::dump_lossy(array);
}

nlohmann::json activity_to_json_value(const std::vector<ActivityEntry>& entries) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& e : entries) array.push_back(entry_object<nlohmann::json>(e));
  return array;
}

}  // namespace dalu::browser
