// A full pool: 50 sequential creations against 60 concurrent ones at the limit of 50 (time until
// all 50 browsers have answered, and what the other 10 got). With --unbounded, the concurrent
// round runs once more with every launch started at once, as the pool did before launches took
// turns. "launching at once" is the most; fewer launch together while launches are slow.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "../../tests/support/runtime.hpp"
#include "browser/pool.hpp"

using namespace dalu;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Other work on the machine changes every figure here: say how busy it was.
void print_load(const char* when) {
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) std::printf("load average %-28s : %.1f on %u cores\n", when, load[0],
                                            std::thread::hardware_concurrency());
}

std::size_t entries_named(const std::filesystem::path& dir, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().filename().string().rfind(prefix, 0) == 0;
  return n;
}

void sequential(testing::Runtime& rt, std::size_t count) {
  browser::PoolConfig config;
  auto pool = browser::BrowserPool::create(rt.executor(), config);
  std::size_t failed = 0;
  auto t = Clock::now();
  for (std::size_t i = 0; i < count; ++i) failed += !rt.run(pool->create_browser()).ok();
  double ms = ms_since(t);
  rt.run(pool->destroy_all());
  std::printf("%zu sequential creations                    : %8.0f ms  (%zu failed)\n", count, ms, failed);
}

void concurrent(testing::Runtime& rt, std::size_t count, std::size_t launch_concurrency) {
  browser::PoolConfig config;
  config.launch_concurrency = launch_concurrency;
  auto pool = browser::BrowserPool::create(rt.executor(), config);
  auto t = Clock::now();
  std::vector<std::future<std::pair<browser::Result<std::string>, double>>> futures;
  for (std::size_t i = 0; i < count; ++i) {
    futures.push_back(std::async(std::launch::async, [&] {
      auto r = rt.run(pool->create_browser());
      return std::make_pair(std::move(r), ms_since(t));
    }));
  }
  std::size_t ok = 0;
  double last_ok = 0;
  std::map<std::string, std::size_t> errors;
  for (auto& f : futures) {
    auto [r, ms] = f.get();
    if (r) {
      ++ok;
      last_ok = std::max(last_ok, ms);
    } else {
      ++errors[r.error().to_string()];
    }
  }
  const std::size_t allowed_at_end = pool->launch_allowance();
  rt.run(pool->destroy_all());
  std::printf("%zu concurrent creations, %2zu launching at once: %8.0f ms until the %zu browsers answered\n", count,
              launch_concurrency, last_ok, ok);
  std::printf("    launches allowed at once at the end: %zu (fewer while launches are slow)\n", allowed_at_end);
  for (const auto& [text, n] : errors) std::printf("    %3zu x %s\n", n, text.c_str());
}

}  // namespace

//   bench_browser_fleet [--unbounded] [--concurrent-only N]
int main(int argc, char** argv) {
  bool unbounded = false;
  std::size_t only = 0;  // with --concurrent-only N: just one concurrent round, N launching at once
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--unbounded") unbounded = true;
    if (arg == "--concurrent-only" && i + 1 < argc) only = std::strtoul(argv[++i], nullptr, 10);
  }
  auto tmp = std::filesystem::temp_directory_path() / ("bench-fleet-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  testing::Runtime rt(4);

  print_load("at start");
  if (only > 0) {
    concurrent(rt, 60, only);
  } else {
    sequential(rt, 50);
    concurrent(rt, 60, browser::default_launch_concurrency());
    if (unbounded) concurrent(rt, 60, 60);
  }
  print_load("at the end");
  std::printf("left in the temporary directory          : %zu profiles, %zu singleton directories\n",
              entries_named(tmp, "brovik-"), entries_named(tmp, "org.chromium."));
  std::filesystem::remove_all(tmp);
  return 0;
}
