#pragma once
// The log sink: admits records (size, per-source rate limit, source rules), turns them into
// lines and queues them to the one writer thread, "dalu-logger". Emitting never touches a file;
// with the policy Logger::create uses, it never waits for the queue either.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "logsink/channel.hpp"
#include "logsink/config.hpp"
#include "logsink/entry.hpp"
#include "logsink/errors.hpp"
#include "logsink/rate_limiter.hpp"
#include "logsink/writer.hpp"

namespace dalu::logsink {

// What a record that finds the queue full does.
enum class OverflowPolicy : std::uint8_t {
  Drop = 0,
  Block = 1,       // waits for room
  DropNewest = 2,  // what Logger::create uses
};

// The wall clock the sink reads: the rate limit, the "now" of a record and the day of its file.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Records refused, by reason.
struct DropCounts {
  std::uint64_t debug = 0;         // queue full, level code 0
  std::uint64_t info = 0;          // queue full, level code 10
  std::uint64_t other = 0;         // shut down, bad source, queue closed, queue full at other levels
  std::uint64_t rate_limited = 0;  // refused by the rate limit
  std::uint64_t too_large = 0;     // message over kMaxMessageBytes
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Admits and queues one record. Any thread, any number at once.
  virtual Result<void> log(LogEntry entry) = 0;
  // Stops the sink: later records are refused, the writer writes what is queued, flushes and
  // ends; returns when it has ended. Calling it again does nothing.
  virtual void shutdown() = 0;
};

class Logger final : public LogSink {
 public:
  // A running logger with the drop-newest policy. Fails (Io) only when the thread cannot start.
  static Result<std::shared_ptr<Logger>> create(LoggerConfig config);
  static Result<std::shared_ptr<Logger>> with_overflow(LoggerConfig config, OverflowPolicy policy,
                                                       WallClock clock = {});

  // Releasing the last handle shuts the logger down first.
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  Result<void> log(LogEntry entry) override;
  void shutdown() override;

  DropCounts drops() const;
  // Records waiting in the queue for the writer (0 once shut down).
  std::size_t queued();
  const LoggerConfig& config() const { return config_; }
  const RateLimiter& limiter() const { return limiter_; }

 private:
  Logger(LoggerConfig config, OverflowPolicy policy, WallClock clock);

  LoggerConfig config_;
  WallClock clock_;
  RateLimiter limiter_;
  OverflowPolicy overflow_;
  std::mutex sender_mutex_;
  Sender<WriterMsg> sender_;
  std::mutex thread_mutex_;
  std::thread writer_thread_;
  std::atomic<bool> shut_down_{false};
  std::atomic<std::uint64_t> dropped_debug_{0};
  std::atomic<std::uint64_t> dropped_info_{0};
  std::atomic<std::uint64_t> dropped_other_{0};
  std::atomic<std::uint64_t> dropped_rate_limited_{0};
  std::atomic<std::uint64_t> dropped_too_large_{0};
};

}  // namespace dalu::logsink
