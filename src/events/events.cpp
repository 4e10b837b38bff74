#include "events/events.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace dalu::events {
namespace {

std::atomic<std::shared_ptr<spdlog::sinks::sink>> g_target;
// Bumped by every install; a thread refreshes its own reference when it changed.
std::atomic<std::uint64_t> g_generation{0};

// Each thread holds its own reference to the installed sink, so an event costs no shared atomic
// reference count. A thread that raises no more events keeps the old sink until it ends.
spdlog::sinks::sink* current_sink() {
  struct Cached {
    std::uint64_t generation = ~std::uint64_t{0};
    std::shared_ptr<spdlog::sinks::sink> sink;
  };
  thread_local Cached cached;
  const std::uint64_t generation = g_generation.load(std::memory_order_acquire);
  if (cached.generation != generation) {
    cached.sink = g_target.load(std::memory_order_acquire);
    cached.generation = generation;
  }
  return cached.sink.get();
}

// Forwards to whatever sink is installed at the moment of the event.
class ForwardingSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    if (auto* target = current_sink()) target->log(msg);
  }
  void flush() override {
    if (auto* target = current_sink()) target->flush();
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
  // Loggers live as long as the process: each thread remembers the ones it uses, so raising an
  // event takes no lock shared with other threads.
  struct Known {
    std::string target;
    spdlog::logger* logger;
  };
  thread_local std::vector<Known> known;
  for (const Known& k : known) {
    if (k.target == target) return *k.logger;
  }
  auto& r = registry();
  spdlog::logger* found;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(target);
    if (it == r.loggers.end()) {
      auto l = std::make_unique<spdlog::logger>(std::string(target), r.sink);
      configure(*l);
      it = r.loggers.emplace(std::string(target), std::move(l)).first;
    }
    found = it->second.get();
  }
  if (known.size() < 32) known.push_back({std::string(target), found});
  return *found;
}

void install_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  g_target.store(std::move(sink), std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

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
