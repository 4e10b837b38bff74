/*
 * Turns spdlog messages into log-sink records under a target filter. EventFilter::parse reads the
 * filter text into directives, sorted longest target first, plus an optional bare fallback level,
 * and enabled walks them so the first prefix match decides. LogBridge is an spdlog sink: it checks
 * each message's logger name and level against its filter, then builds one LogEntry using the
 * level_code mapping. install_log_bridge builds a bridge with the environment's filter and makes
 * it the sink of every logger.
 */
#include "events/log_bridge.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "events/events.hpp"

namespace dalu::events {
namespace {

// Strips whitespace from both ends; the unsigned char cast keeps std::isspace defined for bytes
// above 127.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Case-insensitive: "WARN" and "Warning" both give warn. Anything else, the empty string included,
// is nullopt, which makes the whole filter invalid.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  using L = spdlog::level::level_enum;
  if (lower == "trace") return L::trace;
  if (lower == "debug") return L::debug;
  if (lower == "info") return L::info;
  if (lower == "warn" || lower == "warning") return L::warn;
  if (lower == "err" || lower == "error") return L::err;
  if (lower == "critical") return L::critical;
  if (lower == "off") return L::off;
  return std::nullopt;
}

}  // namespace

std::optional<EventFilter> EventFilter::parse(std::string_view text) {
  EventFilter f;
  bool any = false;
  while (true) {
    // Each pass takes the text up to the next comma. Empty pieces, as in "a=info,,b=warn" or after
    // a trailing comma, are skipped, not refused.
    std::size_t comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(piece);
        if (!level) return std::nullopt;
        // A bare level sets the fallback; when there are several, the last one stands.
        f.fallback_ = *level;
      } else {
        std::string_view target = trim(piece.substr(0, eq));
        auto level = parse_level(trim(piece.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        f.directives_.push_back({std::string(target), *level});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Longest target first; among equal targets the later directive wins.
  std::reverse(f.directives_.begin(), f.directives_.end());
  // Example: "x=info,x=warn" reverses to [x=warn, x=info], and the stable sort by length keeps
  // that order, so the loop in enabled meets x=warn first.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

// The constant parses, so the optional always holds a value here.
EventFilter EventFilter::default_filter() { return *parse(kDefaultFilter); }

EventFilter EventFilter::from_env() {
  // A value that does not parse is ignored without notice, and the default filter applies.
  const char* value = std::getenv(kFilterVariable);
  if (value != nullptr) {
    if (auto f = parse(value)) return *f;
  }
  return default_filter();
}

bool EventFilter::enabled(std::string_view target, spdlog::level::level_enum level) const {
  if (level == spdlog::level::off) return false;
  for (const Directive& d : directives_) {
    // A plain byte-prefix test. With the default filter, "dalu_browser::core" passes at warn (warn
    // >= info) and not at debug.
    if (target.substr(0, d.target.size()) == d.target) return level >= d.level;
  }
  // Without a bare level, nothing else passes. Under the default filter, spdlog's default logger
  // (target "") is dropped, since no directive target can be empty.
  return fallback_ && level >= *fallback_;
}

std::uint8_t level_code(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return logsink::kLevelDebug;
    case spdlog::level::info: return logsink::kLevelInfo;
    case spdlog::level::warn: return logsink::kLevelWarn;
    // critical, off and any other value fall here and get the error code.
    default: return logsink::kLevelError;
  }
}

LogBridge::LogBridge(std::shared_ptr<logsink::LogSink> log_sink, EventFilter filter, std::string source)
    : sink_(std::move(log_sink)), filter_(std::move(filter)), source_(std::move(source)) {}

void LogBridge::log(const spdlog::details::log_msg& msg) {
  try {
    // The logger's name is the target. With no log sink, every event is dropped.
    if (!sink_ || !filter_.enabled(std::string_view(msg.logger_name.data(), msg.logger_name.size()), msg.level)) return;
    logsink::LogEntry entry;
    entry.src = source_;
    entry.message.assign(msg.payload.data(), msg.payload.size());
    // The record's second comes from the message's own time, not from when the record is written.
    entry.epoch_secs = static_cast<std::uint32_t>(logsink::epoch_seconds(msg.time));
    entry.aux = 0;
    entry.level = level_code(msg.level);
    (void)sink_->log(std::move(entry));
  } catch (...) {
    // An event that cannot be recorded is dropped without a word.
  }
}

std::shared_ptr<LogBridge> install_log_bridge(std::shared_ptr<logsink::LogSink> sink) {
  // The filter is read from the environment once, here; later changes to the variable do not
  // affect this bridge.
  auto bridge = std::make_shared<LogBridge>(std::move(sink), EventFilter::from_env());
  install_sink(bridge);
  route_default_logger();
  return bridge;
}

}  // namespace dalu::events
