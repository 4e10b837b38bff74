#pragma once
// The bridge from events to the log sink: the one sink of the event facility. It passes an event
// when the process-wide filter admits its target and level, and hands it to the log sink as one
// record of the source "dalu_browser": level code, message, the event's wall-clock second.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/sink.h>

#include "logsink/logger.hpp"

namespace dalu::events {

// The environment variable holding the filter, in the facility's own "target=level,..." syntax.
inline constexpr const char* kFilterVariable = "SPDLOG_LEVEL";
// The filter when the variable is absent or cannot be read.
inline constexpr std::string_view kDefaultFilter = "dalu_browser=info";
// The log source of every record.
inline constexpr std::string_view kLogSource = "dalu_browser";

// Which events pass: a comma-separated list of directives, each "target=level" (the target
// matches every target that begins with it; the longest match decides) or a bare "level" for
// targets no directive names. Events of a target nothing matches are dropped. Levels: trace,
// debug, info, warn/warning, err/error, critical, off (any case).
class EventFilter {
 public:
  // nullopt when the text is not a valid filter (unknown level, empty target, no directive).
  static std::optional<EventFilter> parse(std::string_view text);
  // "dalu_browser=info".
  static EventFilter default_filter();
  // The filter of kFilterVariable, or the default when it is absent or unreadable.
  static EventFilter from_env();

  bool enabled(std::string_view target, spdlog::level::level_enum level) const;

 private:
  struct Directive {
    std::string target;
    spdlog::level::level_enum level;
  };
  std::vector<Directive> directives_;  // longest target first
  std::optional<spdlog::level::level_enum> fallback_;
};

// The level code of a record: 0 trace and debug, 10 info, 30 warn, 254 error (and critical).
std::uint8_t level_code(spdlog::level::level_enum level);

class LogBridge final : public spdlog::sinks::sink {
 public:
  LogBridge(std::shared_ptr<logsink::LogSink> log_sink, EventFilter filter, std::string source = std::string(kLogSource));

  // Never throws and never reports its own failures: a refused record is simply not written.
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<logsink::LogSink> sink_;
  EventFilter filter_;
  std::string source_;
};

// Makes a bridge to `sink` with the filter from the environment and installs it as the only sink
// of every event, spdlog's default logger included (nothing is printed on the console).
std::shared_ptr<LogBridge> install_log_bridge(std::shared_ptr<logsink::LogSink> sink);

}  // namespace dalu::events
