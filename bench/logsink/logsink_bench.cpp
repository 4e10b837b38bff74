// Cost of raising one warning event (8 threads, 1M events) with the queue to the writer empty and
// full, and records written per second by the writer against a plain buffered write loop.
//
//   logsink_bench [events]      (default 1000000)
//
// Goals, as ratios of this run: p99 with a full queue <= 2x p99 with room in the queue (emitting
// never blocks); writer rate >= 0.5x the plain loop's rate.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "events/events.hpp"
#include "events/log_bridge.hpp"
#include "logsink/logger.hpp"
#include "logsink/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace dalu;

namespace {

constexpr int kThreads = 8;

struct Figures {
  double median_ns;
  double p99_ns;
  double events_per_sec;
};

// Every thread raises its share of `total` warnings, timing each one.
Figures emit(std::size_t total) {
  std::vector<std::vector<std::uint32_t>> samples(kThreads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  const std::size_t each = total / kThreads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& s = samples[t];
      s.reserve(each);
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      for (std::size_t i = 0; i < each; ++i) {
        auto a = Clock::now();
        DALU_EVENT_WARN("dalu_browser::bench", "page {} of worker {} answered slowly", i, t);
        auto b = Clock::now();
        s.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()));
      }
    });
  }
  while (ready.load() < kThreads) {
  }
  auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<std::uint32_t> all;
  all.reserve(total);
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  auto at = [&](double q) {
    auto k = static_cast<std::size_t>(q * static_cast<double>(all.size() - 1));
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
    return static_cast<double>(all[k]);
  };
  return {at(0.5), at(0.99), static_cast<double>(all.size()) / secs};
}

std::shared_ptr<logsink::Logger> start_logger(const logsink::LoggerConfig& config) {
  auto r = logsink::Logger::create(config);
  if (!r.ok()) {
    std::fprintf(stderr, "logger: %s\n", r.error().to_string().c_str());
    std::exit(1);
  }
  events::install_sink(std::make_shared<events::LogBridge>(r.value(), events::EventFilter::default_filter()));
  return r.value();
}

void print(const char* name, const Figures& f) {
  std::printf("%-34s median %6.0f ns   p99 %7.0f ns   %6.2f M events/s\n", name, f.median_ns, f.p99_ns,
              f.events_per_sec / 1e6);
}

// The line of one record as the sink writes it.
std::string sample_line(std::size_t i) {
  return "1700000000\t0\t30\t-\tpage " + std::to_string(i) + " of worker 3 answered slowly\n";
}

// The writer alone: its queue is filled beforehand, then the thread runs until it has written
// and flushed everything.
double writer_rate(const fs::path& dir, const std::vector<std::string>& lines) {
  logsink::LoggerConfig config;
  config.root = dir;
  const std::string path = (dir / "dalu_browser" / "01-01.log").string();
  fs::remove(path);
  auto [tx, rx] = logsink::make_channel<logsink::WriterMsg>(logsink::kUnbounded);
  for (const auto& line : lines) {
    logsink::WriterMsg m{std::in_place_type<logsink::RecordMsg>, path, line};
    (void)tx.try_send(m);
  }
  auto [ack_tx, ack_rx] = logsink::make_channel<logsink::Ack>(logsink::kUnbounded);
  logsink::WriterMsg stop{std::in_place_type<logsink::ShutdownMsg>, logsink::ShutdownMsg{std::move(ack_tx)}};
  (void)tx.try_send(stop);
  auto start = Clock::now();
  std::thread writer([rx = std::move(rx), config]() mutable {
    ::pthread_setname_np(::pthread_self(), "dalu-logger");
    logsink::writer_loop(std::move(rx), config);
  });
  writer.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(lines.size()) / secs;
}

// The same lines through a plain buffered loop (stdio, a buffer of the writer's size).
double plain_rate(const fs::path& dir, const std::vector<std::string>& lines) {
  const fs::path path = dir / "plain.log";
  fs::remove(path);
  auto start = Clock::now();
  std::FILE* f = std::fopen(path.c_str(), "ae");
  std::vector<char> buf(256 * 1024);
  std::setvbuf(f, buf.data(), _IOFBF, buf.size());
  for (const auto& l : lines) std::fwrite(l.data(), 1, l.size(), f);
  std::fclose(f);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(lines.size()) / secs;
}

// The emission runs: room in the queue, a full queue, the service's own configuration.
void emission(const fs::path& tmp, std::size_t total, Figures& room, Figures& full) {
  std::printf("%zu warning events from %d threads\n", total, kThreads);

  // Room in the queue: every event is queued and written (no rate limit, queue never full).
  {
    logsink::LoggerConfig config;
    config.root = tmp / "room";
    config.rate_per_sec.reset();
    config.channel_capacity = total + 1;
    auto logger = start_logger(config);
    room = emit(total);
    auto t0 = Clock::now();
    logger->shutdown();
    double drain = std::chrono::duration<double>(Clock::now() - t0).count();
    print("queue with room, writer running", room);
    auto d = logger->drops();
    std::printf("%-34s drain at shutdown %.3f s, dropped %llu\n", "", drain,
                static_cast<unsigned long long>(d.other + d.rate_limited));
  }

  // Full queue: the writer is stuck opening its file (a FIFO nobody reads), the queue is full,
  // and every event is dropped and counted.
  {
    logsink::LoggerConfig config;
    config.root = tmp / "full";
    config.rate_per_sec.reset();
    const fs::path day = config.root / "dalu_browser" / logsink::day_file_name(std::chrono::system_clock::now());
    fs::create_directories(day.parent_path());
    ::mkfifo(day.c_str(), 0600);
    auto logger = start_logger(config);
    std::size_t queued = 0;
    for (std::size_t i = 0; logger->drops().other == 0; ++i) {
      logsink::LogEntry e;
      e.src = "dalu_browser";
      e.message = "fill " + std::to_string(i);
      e.level = logsink::kLevelWarn;
      queued += logger->log(std::move(e)).ok();
    }
    const auto before = logger->drops().other;
    full = emit(total);
    print("queue full, writer stuck", full);
    std::printf("%-34s queued %zu, dropped %llu\n", "", queued,
                static_cast<unsigned long long>(logger->drops().other - before));
    std::thread reader([day] {
      int fd = ::open(day.c_str(), O_RDONLY);  // pairs with the writer's open
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    });
    logger->shutdown();
    reader.join();
  }

  // The service's own configuration: a flood is mostly refused by the rate limit.
  {
    logsink::LoggerConfig config;
    config.root = tmp / "defaults";
    auto logger = start_logger(config);
    print("default config (rate-limited)", emit(total));
    logger->shutdown();
  }
  events::install_sink(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const bool writer_only = argc > 2 && std::string(argv[2]) == "writer";
  logsink::ignore_sigpipe();
  std::string tmpl = (fs::temp_directory_path() / "dalu-logsink-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path tmp = tmpl;

  // The writer against a plain buffered loop, alternating, on a fresh heap before the emission
  // runs; the best of nine rounds each, as the machine may be busy with other work.
  std::vector<std::string> lines;
  lines.reserve(total);
  for (std::size_t i = 0; i < total; ++i) lines.push_back(sample_line(i));
  double writer = 0, plain = 0;
  fs::create_directories(tmp / "writer");
  for (int round = 0; round < 9; ++round) {
    writer = std::max(writer, writer_rate(tmp / "writer", lines));
    plain = std::max(plain, plain_rate(tmp / "writer", lines));
  }
  std::printf("writer thread                      %6.2f M records/s  (best of 9)\n", writer / 1e6);
  std::printf("plain buffered fwrite loop         %6.2f M records/s  (best of 9)\n", plain / 1e6);
  lines = {};
  if (writer_only) {
    std::printf("writer / plain      = %.2f\n", writer / plain);
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
  }

  Figures room{}, full{};
  emission(tmp, total, room, full);

  const double p99_ratio = full.p99_ns / room.p99_ns;
  const double rate_ratio = writer / plain;
  std::printf("\np99 full / p99 room = %.2f (goal <= 2)  %s\n", p99_ratio, p99_ratio <= 2 ? "ok" : "MISSED");
  std::printf("writer / plain      = %.2f (goal >= 0.5) %s\n", rate_ratio, rate_ratio >= 0.5 ? "ok" : "MISSED");

  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
