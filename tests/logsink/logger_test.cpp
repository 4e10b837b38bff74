// The sink end to end: admission, the queue to the writer thread, shutdown.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "logsink/logger.hpp"
#include "logsink/process.hpp"
#include "logsink/support.hpp"

namespace dalu::logsink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_file;
using testing::read_lines;

// 29 February 2024, 12:00 UTC.
const system_clock::time_point kNoon = sys_days{2024y / February / 29} + 12h;
// Expected lines are built from this value, because an entry left with epoch_secs at zero is
// stamped with the injected clock's time, which stays kNoon until a test advances it.
const std::uint64_t kNoonSecs = epoch_seconds(kNoon);

// A clock the test moves by hand.
struct ManualClock {
  // The time sits behind a shared_ptr so the lambda given to the logger and the fixture read and
  // move one time point; it is atomic because log runs on several threads in some tests.
  std::shared_ptr<std::atomic<system_clock::time_point>> now =
      std::make_shared<std::atomic<system_clock::time_point>>(kNoon);
  WallClock fn() const {
    return [n = now] { return n->load(); };
  }
  void advance(seconds s) { now->store(now->load() + s); }
};

// epoch_secs, aux and tags keep their defaults, so the logger fills in the clock time, writes aux
// as 0 and tags as '-'; kLevelWarn shows up as 30 in the expected lines.
LogEntry entry(std::string message, std::uint8_t level = kLevelWarn, std::string src = "dalu_browser") {
  LogEntry e;
  e.src = std::move(src);
  e.message = std::move(message);
  e.level = level;
  return e;
}

class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() {
    config.root = tmp.path() / "logs";
    config.flush_interval_ms = 3'600'000;  // no timed flush unless a test asks for one
  }

  std::shared_ptr<Logger> make(OverflowPolicy policy = OverflowPolicy::DropNewest) {
    auto r = Logger::with_overflow(config, policy, clock.fn());
    EXPECT_TRUE(r.ok());
    return r.value();
  }

  // kNoon falls on 29 February UTC, so default-source records land here until the clock passes
  // midnight.
  fs::path day_file() const { return config.root / "dalu_browser" / "02-29.log"; }

  testing::TempDir tmp;
  LoggerConfig config;
  ManualClock clock;
};

TEST_F(LoggerTest, RecordLandsInDayFileOfSourceWithClockTime) {
  auto logger = make();
  ASSERT_TRUE(logger->log(entry("disk\tfull\nagain")).ok());
  LogEntry given = entry("given time", kLevelError, "a.b.c");
  given.epoch_secs = 42;
  given.aux = 9;
  given.tags = {"x y", "z"};
  ASSERT_TRUE(logger->log(given).ok());
  logger->shutdown();
  EXPECT_EQ(read_file(day_file()), std::to_string(kNoonSecs) + "\t0\t30\t-\tdisk full[BR]again\n");
  EXPECT_EQ(read_file(config.root / "a" / "b" / "c" / "02-29.log"), "42\t9\t254\txy,z\tgiven time\n");
}

// Twelve hours after noon is exactly 00:00 on 1 March, so the second record goes to 03-01.log and
// carries kNoonSecs + 43200.
TEST_F(LoggerTest, NewUtcDayGoesToNewFile) {
  auto logger = make();
  ASSERT_TRUE(logger->log(entry("leap day")).ok());
  clock.advance(12h);  // midnight UTC: 1 March
  ASSERT_TRUE(logger->log(entry("next day")).ok());
  logger->shutdown();
  EXPECT_EQ(read_lines(day_file()).size(), 1u);
  auto next = read_lines(config.root / "dalu_browser" / "03-01.log");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0], std::to_string(kNoonSecs + 12 * 3600) + "\t0\t30\t-\tnext day");
}

// The fixture keeps a burst of 200 and 100 tokens a second. At one instant 200 of 250 records pass
// and 50 count as rate_limited. One second later, 100 of 150 pass, so 300 lines in all.
TEST_F(LoggerTest, RateLimitWithInjectedClock) {
  auto logger = make();
  int ok = 0;
  std::optional<LoggerError> last;
  for (int i = 0; i < 250; ++i) {
    auto r = logger->log(entry("m"));
    if (r.ok()) {
      ++ok;
    } else {
      last = r.error();
    }
  }
  EXPECT_EQ(ok, 200);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->kind(), LoggerError::Kind::RateLimited);
  EXPECT_EQ(last->src(), "dalu_browser");
  EXPECT_EQ(logger->drops().rate_limited, 50u);
  clock.advance(1s);
  ok = 0;
  for (int i = 0; i < 150; ++i) ok += logger->log(entry("m")).ok();
  EXPECT_EQ(ok, 100);
  logger->shutdown();
  EXPECT_EQ(read_lines(day_file()).size(), 300u);
}

// With burst 1 each source has a single token, which exposes the order of checks: size, then rate
// limit, then source rules.
TEST_F(LoggerTest, SizeLimitAndSourceRulesInAdmissionOrder) {
  config.burst = 1;
  auto logger = make();
  auto big = logger->log(entry(std::string(2049, 'x')));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), LoggerError::message_too_large(2049, 2048));
  EXPECT_EQ(logger->drops().too_large, 1u);
  EXPECT_TRUE(logger->log(entry(std::string(2048, 'x'))).ok());  // the refused one used no token

  // A bad source passes the rate check first and so uses its own bucket's token.
  auto bad = logger->log(entry("m", kLevelWarn, "bad..src"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), LoggerError::invalid_src("bad..src"));
  auto again = logger->log(entry("m", kLevelWarn, "bad..src"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), LoggerError::Kind::RateLimited);
  auto deep = logger->log(entry("m", kLevelWarn, "a.b.c.d"));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), LoggerError::src_too_deep("a.b.c.d", 4));
  // One drop is the invalid source and one is the source too deep; the bucket refusal is counted
  // apart from these.
  EXPECT_EQ(logger->drops().other, 2u);
  EXPECT_EQ(logger->drops().rate_limited, 1u);
}

// Rate limiting is off, so all 5000 records are accepted, and the first shutdown drains every one
// before returning.
TEST_F(LoggerTest, ShutdownDrainsOnceAndIsIdempotent) {
  config.rate_per_sec.reset();
  auto logger = make();
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(logger->log(entry("r" + std::to_string(i))).ok());
  logger->shutdown();
  auto lines = read_lines(day_file());
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_EQ(lines.back(), std::to_string(kNoonSecs) + "\t0\t30\t-\tr4999");
  logger->shutdown();  // returns at once
  auto after = logger->log(entry("late"));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), LoggerError::already_shutdown());
  // The refusal after shutdown counts as a drop of kind other, and nothing more reaches the file.
  EXPECT_EQ(logger->drops().other, 1u);
  EXPECT_EQ(read_lines(day_file()).size(), 5000u);
}

// Dropping the only shared_ptr shuts the logger down, so the record is on disk without an explicit
// shutdown.
TEST_F(LoggerTest, ReleasingLastHandleShutsDown) {
  auto logger = make();
  ASSERT_TRUE(logger->log(entry("kept")).ok());
  logger.reset();
  EXPECT_EQ(read_lines(day_file()).size(), 1u);
}

// There is no shutdown here, so the line can only appear through the 20 ms timed flush; eventually
// polls for up to ten seconds.
TEST_F(LoggerTest, TimedFlushAfterQuietInterval) {
  config.flush_interval_ms = 20;
  auto logger = make();
  ASSERT_TRUE(logger->log(entry("soon")).ok());
  EXPECT_TRUE(testing::eventually([&] { return read_lines(day_file()).size() == 1; }));
}

// Makes the writer stall: the day file is a FIFO, so opening it waits for a reader. Declare it
// after the logger: should a test end early, it lets the writer through before the logger shuts
// down.
class StalledDayFile {
 public:
  // The parent directories are created so the FIFO sits exactly where the logger opens the day
  // file. mkfifo fails if anything already exists there.
  explicit StalledDayFile(const fs::path& path) : path_(path.string()), data_(std::make_shared<std::string>()) {
    fs::create_directories(path.parent_path());
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  }
  // Opens the reading end, which pairs with the writer's open (waiting for it if the writer has
  // not got there yet), and reads everything until the writer closes the file.
  void release() {
    if (released_) return;
    released_ = true;
    // The thread captures copies of the path and the shared buffer, so it stays valid after the
    // destructor detaches it.
    reader_ = std::thread([path = path_, data = data_] {
      int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) return;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) data->append(buf, static_cast<std::size_t>(n));
      ::close(fd);
    });
  }
  // The join returns only once the writer closes the FIFO, so call this after the logger has shut
  // down.
  std::string finish() {
    if (reader_.joinable()) reader_.join();
    return *data_;
  }
  // Releasing frees a writer still stuck in open. Detaching lets this object go first; the
  // logger's later shutdown closes the file and ends the reader.
  ~StalledDayFile() {
    release();
    if (reader_.joinable()) reader_.detach();  // ends when the logger closes the file
  }

 private:
  std::string path_;
  std::shared_ptr<std::string> data_;
  bool released_ = false;
  std::thread reader_;
};

// Capacity 4: the writer takes the first record and stalls opening the FIFO, then four records
// fill the queue. The next 26 are refused at once and counted by level: 0 as debug (3), 10 as info
// (5), and 30 and 254 as other (18). After release, 1 + 4 = 5 lines are written.
TEST_F(LoggerTest, FullQueueDropsAndCountsWithoutBlocking) {
  config.rate_per_sec.reset();
  config.channel_capacity = 4;
  auto logger = make();
  StalledDayFile stalled(day_file());
  ASSERT_TRUE(logger->log(entry("first")).ok());
  ASSERT_TRUE(testing::eventually([&] { return logger->queued() == 0; }));  // writer is stuck opening
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(logger->log(entry("queued")).ok());

  const std::map<std::uint8_t, int> sent = {{0, 3}, {10, 5}, {30, 7}, {254, 11}};
  auto start = steady_clock::now();
  for (auto [level, n] : sent) {
    for (int i = 0; i < n; ++i) EXPECT_FALSE(logger->log(entry("dropped", level)).ok());
  }
  EXPECT_LT(steady_clock::now() - start, 5s);  // returned without waiting for the stuck writer
  DropCounts d = logger->drops();
  EXPECT_EQ(d.debug, 3u);
  EXPECT_EQ(d.info, 5u);
  EXPECT_EQ(d.other, 18u);

  stalled.release();
  logger->shutdown();
  std::string written = stalled.finish();
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 5);
  EXPECT_EQ(written.find("dropped"), std::string::npos);
}

// Capacity 1 with Block: the writer holds first and second fills the queue. Third waits inside log
// until the released writer takes second, so all three are written.
TEST_F(LoggerTest, BlockPolicyWaitsForRoom) {
  config.rate_per_sec.reset();
  config.channel_capacity = 1;
  auto logger = make(OverflowPolicy::Block);
  StalledDayFile stalled(day_file());
  ASSERT_TRUE(logger->log(entry("first")).ok());
  ASSERT_TRUE(testing::eventually([&] { return logger->queued() == 0; }));
  ASSERT_TRUE(logger->log(entry("second")).ok());
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(logger->log(entry("third")).ok());
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);  // waiting for room
  stalled.release();
  t.join();
  logger->shutdown();
  std::string written = stalled.finish();
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 3);
  EXPECT_NE(written.find("third"), std::string::npos);
}

// Capacity 0 is a hand-over: log succeeds only while the writer waits to receive, so the first
// call is retried until it does. Refused tries also count as other, hence the count is read
// afterwards.
TEST_F(LoggerTest, RendezvousQueueAcceptsOnlyWhileWriterWaits) {
  config.rate_per_sec.reset();
  config.channel_capacity = 0;
  auto logger = make();
  StalledDayFile stalled(day_file());
  // Once the writer waits, a record is handed over; the writer then sticks opening the file.
  ASSERT_TRUE(testing::eventually([&] { return logger->log(entry("handed")).ok(); }));
  auto before = logger->drops().other;
  EXPECT_FALSE(logger->log(entry("nobody waiting")).ok());
  EXPECT_EQ(logger->drops().other, before + 1);
  stalled.release();
  logger->shutdown();
  std::string written = stalled.finish();
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
  EXPECT_NE(written.find("handed"), std::string::npos);
}

// Eight threads send 500 messages each, padded to 1500 bytes, such as t3-42- followed by 'd'
// filler ('a' + 3).
TEST_F(LoggerTest, RecordsFromManyThreadsLandWhole) {
  config.rate_per_sec.reset();
  config.buffer_bytes = 4096;  // many partial buffers: lines must still come out whole
  auto logger = make();
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string m = "t" + std::to_string(t) + "-" + std::to_string(i) + "-";
        m.append(1500 - m.size(), static_cast<char>('a' + t));
        EXPECT_TRUE(logger->log(entry(std::move(m))).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  logger->shutdown();
  auto lines = read_lines(day_file());
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kEach});
  std::set<std::string> seen;
  const std::string prefix = std::to_string(kNoonSecs) + "\t0\t30\t-\t";
  for (const std::string& line : lines) {
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line.substr(0, 40);
    std::string m = line.substr(prefix.size());
    ASSERT_EQ(m.size(), 1500u);
    // m[1] is the thread digit, since each message starts with t and kThreads is below 10.
    int t = m[1] - '0';
    // The second dash, searched from index 3, ends the id; everything after it must be that
    // thread's filler letter.
    EXPECT_EQ(m.find_first_not_of(static_cast<char>('a' + t), m.find('-', 3) + 1), std::string::npos);
    seen.insert(m.substr(0, m.find('-', 3)));
  }
  // Each id is distinct, so 4000 ids in the set means no record was lost, duplicated or merged.
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kEach});
}

// The root lies under a regular file, so creating directories fails with ENOTDIR on the writer
// thread while log still returns ok. The error reaches stderr from either the normal write path or
// the shutdown drain, depending on timing.
TEST_F(LoggerTest, WriteFailureIsReportedOnStandardError) {
  { std::ofstream(tmp.path() / "file") << "not a directory"; }
  config.root = tmp.path() / "file" / "logs";
  auto logger = make();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(logger->log(entry("lost")).ok());
  logger->shutdown();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err == "dalu-logger: write failed: Not a directory\n" ||
              err == "dalu-logger: write failed during drain: Not a directory\n")
      << err;
}

// A child whose standard error is a pipe nobody reads: a failing write is reported there.
int run_with_closed_stderr(bool ignore_pipe_signal, const fs::path& root) {
  // In the child, stderr is a pipe whose read end is closed, so reporting the failed write meets a
  // broken pipe. Exits 10 and 11 mark setup failures and 0 a full run.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (ignore_pipe_signal) ignore_sigpipe();
    int p[2];
    if (::pipe(p) != 0) ::_exit(10);
    ::close(p[0]);
    ::dup2(p[1], STDERR_FILENO);
    LoggerConfig c;
    c.root = root;
    auto logger = Logger::create(c);
    if (!logger.ok()) ::_exit(11);
    (void)logger.value()->log(entry("lost"));
    logger.value()->shutdown();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Without ignore_sigpipe the child dies of SIGPIPE while reporting the write failure; with it the
// child reaches _exit(0).
TEST_F(LoggerTest, ClosedStandardErrorDoesNotKillProcessOnceSigpipeIgnored) {
  { std::ofstream(tmp.path() / "file") << "x"; }
  const fs::path bad_root = tmp.path() / "file" / "logs";
  int killed = run_with_closed_stderr(false, bad_root);
  EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGPIPE);  // what the signal would do
  int survived = run_with_closed_stderr(true, bad_root);
  EXPECT_TRUE(WIFEXITED(survived) && WEXITSTATUS(survived) == 0);
}

}  // namespace
}  // namespace dalu::logsink
