#pragma once
// The process-wide event facility: every subsystem raises structured events through a named
// logger ("target"). Levels below warn are removed at compile time (SPDLOG_ACTIVE_LEVEL), and the
// loggers' own level holds the same ceiling for direct calls, so only warn and error events ever
// reach the installed sink. All loggers share one forwarding sink, so
// the service installs its log bridge once and every target follows.
#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>  // the SPDLOG_LOGGER_* macros
#include <spdlog/sinks/sink.h>

namespace dalu::events {

// The logger of one target, e.g. "dalu_browser::core". Created on first use, then cached.
spdlog::logger& logger(std::string_view target);

// Installs the sink every event is handed to; nullptr drops events. Thread-safe. A thread lets go
// of the previous sink at its next event (or when it ends).
void install_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// Makes spdlog's default logger (used by spdlog::warn() and friends, target "") feed the installed
// sink like every named logger, instead of printing on the console.
void route_default_logger();

}  // namespace dalu::events

#define DALU_EVENT_WARN(target, ...) SPDLOG_LOGGER_WARN(&::dalu::events::logger(target), __VA_ARGS__)
#define DALU_EVENT_ERROR(target, ...) SPDLOG_LOGGER_ERROR(&::dalu::events::logger(target), __VA_ARGS__)
#define DALU_EVENT_INFO(target, ...) SPDLOG_LOGGER_INFO(&::dalu::events::logger(target), __VA_ARGS__)
#define DALU_EVENT_DEBUG(target, ...) SPDLOG_LOGGER_DEBUG(&::dalu::events::logger(target), __VA_ARGS__)
#define DALU_EVENT_TRACE(target, ...) SPDLOG_LOGGER_TRACE(&::dalu::events::logger(target), __VA_ARGS__)
