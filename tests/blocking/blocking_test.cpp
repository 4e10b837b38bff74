// The pool for blocking work: work runs off the caller's threads and its result comes back on
// the caller's executor; as many jobs wait at once as there are workers; drain finishes what was
// handed over and later work still runs.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "blocking/blocking.hpp"
#include "support/runtime.hpp"
#include "support/temp_env.hpp"

namespace blocking = dalu::blocking;
namespace fs = std::filesystem;

namespace {

TEST(Blocking, WorkRunsOffTheCallersThreadsAndAnswersOnItsExecutor) {
  dalu::testing::Runtime rt(2);
  auto io = rt.context().get_executor();
  auto task = [&]() -> boost::asio::awaitable<void> {
    bool work_on_io = true;
    const int value = co_await blocking::run([&] {
      work_on_io = io.running_in_this_thread();
      return 42;
    });
    EXPECT_EQ(value, 42);
    EXPECT_FALSE(work_on_io);
    EXPECT_TRUE(io.running_in_this_thread());

    bool ran = false;
    co_await blocking::run([&] { ran = true; });
    EXPECT_TRUE(ran);

    // A throwing job throws in the awaiting coroutine.
    EXPECT_THROW(co_await blocking::run([]() -> int { throw std::runtime_error("disk gone"); }), std::runtime_error);
    EXPECT_TRUE(io.running_in_this_thread());
  };
  rt.run(task());
}

TEST(Blocking, AsManyJobsWaitAtOnceAsThereAreWorkers) {
  // One worker per usable core, at least two.
  const std::size_t workers = blocking::worker_count();
  EXPECT_EQ(workers, std::max<std::size_t>(2, blocking::usable_cores()));
  // Each job waits until all have started: that happens only when every worker holds one.
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t started = 0, met = 0;
  for (std::size_t i = 0; i < workers; ++i) {
    blocking::post([&] {
      std::unique_lock lock(mutex);
      ++started;
      cv.notify_all();
      if (cv.wait_for(lock, std::chrono::seconds(30), [&] { return started == workers; })) ++met;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  cv.wait_for(lock, std::chrono::seconds(60), [&] { return met == workers; });
  EXPECT_EQ(met, workers);
}

// In a process of its own: drains the pool and reports through its exit code.
int drain_then_post() {
  dalu::testing::TempTmpdir tmp;
  const fs::path before = tmp.path() / "before", after = tmp.path() / "after";
  blocking::post([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(before) << "x";
  });
  blocking::drain();
  if (!fs::exists(before)) return 1;  // drain returned before the work handed over was done
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  blocking::post([&] {
    ran_on = std::this_thread::get_id();
    std::ofstream(after) << "x";
  });
  return fs::exists(after) && ran_on == caller ? 0 : 2;  // later work runs at once, inline
}

// drain() ends the process-wide pool, so the test runs in a child process of its own.
TEST(BlockingDeathTest, DrainFinishesWhatWasHandedOverAndLaterWorkStillRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(drain_then_post()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
