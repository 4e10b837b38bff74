#include "events/events.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace dalu::events {
namespace {

std::atomic<std::shared_ptr<spdlog::sinks::sink>> g_target;

// Forwards to whatever sink is installed at the moment of the event.
class ForwardingSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    if (auto target = g_target.load(std::memory_order_acquire)) target->log(msg);
  }
  void flush() override {
    if (auto target = g_target.load(std::memory_order_acquire)) target->flush();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<ForwardingSink> sink = std::make_shared<ForwardingSink>();
  std::map<std::string, std::unique_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: events may be raised during exit
  return *r;
}

// The compile-time ceiling also holds for direct calls (logger.info(...)).
void configure(spdlog::logger& l) {
  l.set_level(static_cast<spdlog::level::level_enum>(SPDLOG_ACTIVE_LEVEL));
  l.flush_on(spdlog::level::off);
  // A failing sink must never print spdlog's own error lines.
  l.set_error_handler([](const std::string&) {});
}

}  // namespace

spdlog::logger& logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto l = std::make_unique<spdlog::logger>(std::string(target), r.sink);
    configure(*l);
    it = r.loggers.emplace(std::string(target), std::move(l)).first;
  }
  return *it->second;
}

void install_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  g_target.store(std::move(sink), std::memory_order_release);
}

std::shared_ptr<spdlog::sinks::sink> installed_sink() { return g_target.load(std::memory_order_acquire); }

void route_default_logger() {
  auto& r = registry();
  std::shared_ptr<spdlog::logger> l;
  {
    std::lock_guard lock(r.mutex);
    l = std::make_shared<spdlog::logger>(std::string(), r.sink);
  }
  configure(*l);
  spdlog::set_default_logger(std::move(l));
}

}  // namespace dalu::events
