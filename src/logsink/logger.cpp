/*
 * Runs the admission path of Logger and owns the writer thread's lifetime. log checks shutdown,
 * size and rate limit, builds the file path and record line in one buffer, then copies the shared
 * sender under sender_mutex_ and queues a record message outside the lock. shutdown takes the
 * sender away, sends a shutdown message carrying an ack channel and waits for the reply before
 * joining the thread. Each refusal bumps one drop counter.
 */
#include "logsink/logger.hpp"

#include <pthread.h>

#include <system_error>

namespace dalu::logsink {
namespace {

void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// An empty clock falls back to system_clock::now; limiter_ is built from config_, which works
// because config_ is declared before it.
Logger::Logger(LoggerConfig config, OverflowPolicy policy, WallClock clock)
    : config_(std::move(config)),
      clock_(clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })),
      limiter_(config_),
      overflow_(policy) {}

Result<std::shared_ptr<Logger>> Logger::create(LoggerConfig config) {
  return with_overflow(std::move(config), OverflowPolicy::DropNewest);
}

Result<std::shared_ptr<Logger>> Logger::with_overflow(LoggerConfig config, OverflowPolicy policy, WallClock clock) {
  // The channel exists before the logger so the receiver can move into the writer thread; the
  // sender is stored only once that thread has started.
  auto [tx, rx] = make_channel<WriterMsg>(config.channel_capacity);
  std::shared_ptr<Logger> logger(new Logger(config, policy, std::move(clock)));
  try {
    logger->writer_thread_ = std::thread([rx = std::move(rx), config = std::move(config)]() mutable {
      ::pthread_setname_np(::pthread_self(), "dalu-logger");
      writer_loop(std::move(rx), std::move(config));
    });
  } catch (const std::system_error& e) {
    // With the flag set, the destructor's shutdown call returns at once, since there is no thread
    // to stop.
    logger->shut_down_.store(true);
    return LoggerError::io(e.code());
  }
  logger->sender_ = std::move(tx);
  return logger;
}

Logger::~Logger() { shutdown(); }

DropCounts Logger::drops() const {
  // Each counter is read on its own with relaxed order, so the five values need not come from one
  // instant.
  return {dropped_debug_.load(std::memory_order_relaxed), dropped_info_.load(std::memory_order_relaxed),
          dropped_other_.load(std::memory_order_relaxed), dropped_rate_limited_.load(std::memory_order_relaxed),
          dropped_too_large_.load(std::memory_order_relaxed)};
}

std::size_t Logger::queued() {
  std::lock_guard lock(sender_mutex_);
  return sender_ ? sender_.queued() : 0;
}

Result<void> Logger::log(LogEntry entry) {
  // A call racing with shutdown can pass this check and is still refused below when it finds the
  // sender gone.
  if (shut_down_.load(std::memory_order_acquire)) {
    bump(dropped_other_);
    return LoggerError::already_shutdown();
  }
  if (entry.message.size() > kMaxMessageBytes) {
    bump(dropped_too_large_);
    return LoggerError::message_too_large(entry.message.size(), kMaxMessageBytes);
  }
  // One clock read feeds the rate limit, the default record time and the day file name, so the
  // three agree.
  const auto now = clock_();
  const std::uint64_t now_secs = epoch_seconds(now);
  // The limiter sees the raw source text before it is checked, so an invalid source also gets a
  // bucket and spends a token.
  if (limiter_.enabled()) {
    if (auto retry = limiter_.check(entry.src, now_secs)) {
      bump(dropped_rate_limited_);
      return LoggerError::rate_limited(std::move(entry.src), *retry);
    }
  }

  // Path and line in one buffer: root/part[/part[/part]]/MM-DD.log, then the line.
  std::string buf;
  buf.reserve(config_.root.native().size() + entry.src.size() + 16 + 48 + entry.message.size());
  buf += config_.root.native();
  if (auto r = append_source_dirs(entry.src, buf); !r) {
    bump(dropped_other_);
    return r.error();
  }
  buf += '/';
  buf += day_file_name(now);
  // path_len marks where the path ends and the line begins in buf, so the writer can split the
  // buffer again.
  const std::size_t path_len = buf.size();
  append_record_line(entry, now_secs, buf);

  Sender<WriterMsg> sender;
  {
    std::lock_guard lock(sender_mutex_);
    // The copy is used outside the lock, so a blocking send never holds sender_mutex_ and shutdown
    // can take the sender meanwhile.
    sender = sender_;
  }
  if (!sender) {
    bump(dropped_other_);
    return LoggerError::already_shutdown();
  }
  WriterMsg msg{std::in_place_type<RecordMsg>, std::move(buf), path_len};
  // Only Block waits for room; Drop and DropNewest both use the non-blocking try_send.
  SendStatus s = overflow_ == OverflowPolicy::Block ? sender.send(msg) : sender.try_send(msg);
  switch (s) {
    case SendStatus::Ok: return {};
    case SendStatus::Closed: bump(dropped_other_); return LoggerError::channel_closed();
    case SendStatus::Full:
      if (entry.level == kLevelDebug) {
        bump(dropped_debug_);
      } else if (entry.level == kLevelInfo) {
        bump(dropped_info_);
      } else {
        bump(dropped_other_);
      }
      // A full queue is not a closed one, but the record is lost all the same.
      return LoggerError::channel_closed();
  }
  return {};
}

void Logger::shutdown() {
  bool expected = false;
  // The first caller wins the exchange; a later or concurrent call returns at once, possibly
  // before the writer has ended.
  if (!shut_down_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;

  Sender<WriterMsg> sender;
  {
    std::lock_guard lock(sender_mutex_);
    // With sender_ empty, later log calls and queued() see the logger as shut down.
    sender = std::move(sender_);
    sender_ = {};
  }
  if (sender) {
    auto [ack_tx, ack_rx] = make_channel<Ack>(kUnbounded);
    WriterMsg msg{std::in_place_type<ShutdownMsg>, ShutdownMsg{std::move(ack_tx)}};
    (void)sender.send(msg);  // on failure the message, and its ack sender, are dropped here
    // Overwriting msg drops this thread's copy of the ack sender; otherwise the recv below could
    // wait on a sender this thread itself still holds.
    msg = FlushMsg{};
    sender = {};
    Ack ack;
    (void)ack_rx.recv(ack);  // the ack, or its sender gone
  }

  std::thread t;
  {
    std::lock_guard lock(thread_mutex_);
    t = std::move(writer_thread_);
  }
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the writer itself released the last handle: it is ending anyway
    } else {
      t.join();
    }
  }
}

}  // namespace dalu::logsink
