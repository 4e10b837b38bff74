// Browser-core pieces that need no browser: errors, the activity log, the start-up sweep, the
// screenshot answer and screenshot files, the pace of launches.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "browser/activity.hpp"
#include "browser/error.hpp"
#include "browser/base64.hpp"
#include "browser/launch_pace.hpp"
#include "browser/pool.hpp"
#include "browser/screenshot_file.hpp"
#include "support/temp_env.hpp"

using namespace dalu::browser;
namespace fs = std::filesystem;

TEST(CoreError, TextIsPrefixThenDetailUnchanged) {
  struct Case {
    Error error;
    std::string text;
  } cases[] = {
      {Error::browser("x"), "Browser error: x"},
      {Error::page("a: \"b\"\nc"), "Page error: a: \"b\"\nc"},
      {Error::navigation("net::ERR_NAME_NOT_RESOLVED"), "Navigation error: net::ERR_NAME_NOT_RESOLVED"},
      {Error::element_not_found("#a"), "Element not found: #a"},
      {Error::javascript("boom"), "JavaScript error: boom"},
      {Error::screenshot("s"), "Screenshot error: s"},
      {Error::pool("Maximum browser limit (50) reached"), "Pool error: Maximum browser limit (50) reached"},
      {Error::pool(""), "Pool error: "},
      {Error::timeout("t"), "Timeout: t"},
      {Error::credential("c"), "Credential error: c"},
      {Error::chrome("Request timed out."), "Chrome error: Request timed out."},
      {Error::io(std::make_error_code(std::errc::permission_denied)), "IO error: Permission denied"},
      {Error::json("bad"), "JSON error: bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(ActivityLog, BoundedOldestDroppedFirst) {
  ActivityLog log(100);
  for (int i = 0; i < 101; ++i) log.log("b", std::nullopt, "cmd" + std::to_string(i), "");
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front().command, "cmd1");
  EXPECT_EQ(entries.back().command, "cmd100");
}

TEST(ActivityLog, FilterIsExactAndKeepsOrder) {
  ActivityLog log(10);
  log.log("abc", std::nullopt, "one", "");
  log.log("ABC", std::nullopt, "two", "");
  log.log("abc", std::string("p"), "three", "");
  auto mine = entries_for_browser(log.entries(), "abc");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].command, "one");
  EXPECT_EQ(mine[1].command, "three");
  EXPECT_TRUE(entries_for_browser(log.entries(), "Abc").empty());
}

TEST(ActivityLog, BothJsonForms) {
  using namespace std::chrono;
  std::vector<ActivityEntry> entries = {
      {system_clock::time_point(seconds(1700000000) + milliseconds(500)), "b1", std::nullopt, "browser_create", ""},
      {system_clock::time_point(seconds(1700000000)), "b1", "p1", "page_navigate", "url=x"},
  };
  EXPECT_EQ(activity_to_direct_json(entries),
            R"([{"timestamp":"2023-11-14T22:13:20.500Z","browser_id":"b1","command":"browser_create","args_summary":""},)"
            R"({"timestamp":"2023-11-14T22:13:20Z","browser_id":"b1","page_id":"p1","command":"page_navigate","args_summary":"url=x"}])");
  EXPECT_EQ(activity_to_json_value(entries).dump(),
            R"([{"args_summary":"","browser_id":"b1","command":"browser_create","timestamp":"2023-11-14T22:13:20.500Z"},)"
            R"({"args_summary":"url=x","browser_id":"b1","command":"page_navigate","page_id":"p1","timestamp":"2023-11-14T22:13:20Z"}])");
  EXPECT_EQ(activity_to_direct_json({}), "[]");
  EXPECT_EQ(activity_to_json_value({}).dump(), "[]");
}

TEST(ActivityLog, TimestampFractionFollowsTheNanoseconds) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(0));
  EXPECT_EQ(format_rfc3339_utc(base), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_utc(base + milliseconds(7)), "1970-01-01T00:00:00.007Z");
  EXPECT_EQ(format_rfc3339_utc(base + microseconds(1500)), "1970-01-01T00:00:00.001500Z");
  EXPECT_EQ(format_rfc3339_utc(base + nanoseconds(1)), "1970-01-01T00:00:00.000000001Z");
}

TEST(StartupSweep, RemovesOwnEntriesOnlyAndFollowsNoLink) {
  dalu::testing::TempTmpdir tmp;
  const auto elsewhere = dalu::testing::unique_temp_path("sweep-target");
  fs::create_directories(elsewhere / "keep");
  fs::create_directories(tmp.path() / "brovik-tree" / "a" / "b");
  std::ofstream(tmp.path() / "brovik-tree" / "a" / "f") << "x";
  fs::create_directory_symlink(elsewhere, tmp.path() / "brovik-link");
  fs::create_directories(tmp.path() / "other-dir");
  std::ofstream(tmp.path() / "brovik-file") << "plain";

  bool root = ::geteuid() == 0;
  if (root) {
    fs::create_directories(tmp.path() / "brovik-foreign");
    ASSERT_EQ(::chown((tmp.path() / "brovik-foreign").c_str(), 65534, 65534), 0);
  }

  sweep_stale_brovik_dirs();

  EXPECT_FALSE(fs::exists(tmp.path() / "brovik-tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "brovik-link")));
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));  // the link's target is untouched
  EXPECT_TRUE(fs::exists(tmp.path() / "other-dir"));
  EXPECT_TRUE(fs::exists(tmp.path() / "brovik-file"));  // not a directory: counted as failed, kept
  if (root) {
    EXPECT_TRUE(fs::exists(tmp.path() / "brovik-foreign"));  // another user's entry stays
  }
  fs::remove_all(elsewhere);
}

// A unix socket bound at `path`; listening when `listen` is set, else left without a listener.
int bound_socket(const fs::path& path, bool listen) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  if (listen) {
    ::listen(fd, 4);
    return fd;
  }
  ::close(fd);
  return -1;
}

// A profile as a browser leaves it: a lock naming host and process, and a link into the
// browser's singleton directory (each left out when empty).
void fake_profile(const fs::path& profile, const std::string& lock, const fs::path& singleton) {
  fs::create_directories(profile / "Default");
  if (!lock.empty()) fs::create_symlink(lock, profile / "SingletonLock");
  if (!singleton.empty()) fs::create_symlink(singleton / "SingletonSocket", profile / "SingletonSocket");
}

TEST(StartupSweep, SkipsProfilesInUseAndTakesTheSingletonDirectoriesOfTheOthers) {
  dalu::testing::TempTmpdir tmp;
  const fs::path t = tmp.path();
  char host_buf[256] = {};
  ASSERT_EQ(::gethostname(host_buf, sizeof host_buf - 1), 0);
  const std::string host = host_buf;
  const std::string me = std::to_string(::getpid());
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string gone = std::to_string(child);  // a process that no longer exists

  // Singleton directories: one whose browser was killed (its socket has no listener), one a
  // running browser answers on, one nobody links to (a desktop browser's).
  const fs::path stale = t / "org.chromium.Chromium.stale1", live = t / "org.chromium.Chromium.live22";
  const fs::path desktop = t / "org.chromium.Chromium.desk33";
  for (const auto& d : {stale, live, desktop}) fs::create_directories(d);
  bound_socket(stale / "SingletonSocket", false);
  int live_fd = bound_socket(live / "SingletonSocket", true);
  const fs::path elsewhere = t / "not-a-browser-dir";
  fs::create_directories(elsewhere);

  fake_profile(t / "brovik-running", host + "-" + me, live);
  fake_profile(t / "brovik-dead", host + "-" + gone, stale);
  fake_profile(t / "brovik-other-host", "another-host.example-" + me, "");
  fake_profile(t / "brovik-links-to-live", "", live);
  fake_profile(t / "brovik-links-elsewhere", "", elsewhere);
  fake_profile(t / "brovik-bad-lock", host + "-notapid", "");

  sweep_stale_brovik_dirs();

  EXPECT_TRUE(fs::exists(t / "brovik-running" / "Default"));  // its browser still runs
  EXPECT_TRUE(fs::exists(live / "SingletonSocket"));           // someone answers there
  EXPECT_FALSE(fs::exists(t / "brovik-dead"));
  EXPECT_FALSE(fs::exists(stale));  // the dead browser's singleton directory goes with its profile
  EXPECT_FALSE(fs::exists(t / "brovik-other-host"));
  EXPECT_FALSE(fs::exists(t / "brovik-links-to-live"));
  EXPECT_FALSE(fs::exists(t / "brovik-links-elsewhere"));
  EXPECT_TRUE(fs::exists(elsewhere));  // not named as a browser names it
  EXPECT_FALSE(fs::exists(t / "brovik-bad-lock"));
  EXPECT_TRUE(fs::exists(desktop));

  if (::geteuid() == 0) {  // another user's singleton directory is never ours
    const fs::path foreign = t / "org.chromium.Chromium.other4";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    fake_profile(t / "brovik-links-foreign", "", foreign);
    sweep_stale_brovik_dirs();
    EXPECT_FALSE(fs::exists(t / "brovik-links-foreign"));
    EXPECT_TRUE(fs::exists(foreign));
  }
  ::close(live_fd);
}

TEST(StartupSweep, UnreadableTempDirIsSkipped) {
  // A temporary directory that cannot be read is passed over: nothing thrown, nothing made, and
  // an empty TMPDIR does not lead the sweep into the working directory.
  dalu::testing::TempTmpdir tmp;
  const fs::path missing = tmp.path() / "nonexistent";
  fs::create_directories(tmp.path() / "brovik-kept");
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  {
    dalu::testing::ScopedEnv env("TMPDIR", missing.string());
    EXPECT_NO_THROW(sweep_stale_brovik_dirs());
    EXPECT_FALSE(fs::exists(missing));
  }
  {
    dalu::testing::ScopedEnv empty("TMPDIR", "");
    EXPECT_NO_THROW(sweep_stale_brovik_dirs());
  }
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(tmp.path() / "brovik-kept"));
}

// Valid padded Base64 of `n` bytes (n a multiple of 3 gives exactly n / 3 * 4 characters).
static std::string base64_of_bytes(std::size_t n, char fill = 'A') { return std::string(n / 3 * 4, fill); }

static std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ScreenshotAnswer, InlineUpToTheLimitThenSaved) {
  dalu::testing::TempTmpdir tmp;
  const std::string dir = tmp.path().string();

  // Exactly the limit stays inline, unchanged.
  const std::string at_limit = base64_of_bytes(75000);
  ASSERT_EQ(at_limit.size(), kInlineScreenshotLimit);
  auto kept = keep_or_save_screenshot(at_limit, dir);
  EXPECT_FALSE(kept.saved);
  EXPECT_EQ(kept.text, at_limit);

  // One character more is over the limit, but no Base64 text has that length: it cannot be
  // decoded, so the answer stays inline whatever its length.
  const std::string odd = at_limit + "A";
  kept = keep_or_save_screenshot(odd, dir);
  EXPECT_FALSE(kept.saved);
  EXPECT_EQ(kept.text, odd);
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // The next valid length is saved: a new file named by the clock, mode 0600, the decoded bytes.
  const std::string over = at_limit + "QUJD";  // + "ABC"
  const auto before = *epoch_millis();
  auto saved = keep_or_save_screenshot(over, dir);
  ASSERT_TRUE(saved.saved);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(saved.text, m, std::regex(dir + "/dalu_browser-([0-9]+)\\.png"))) << saved.text;
  EXPECT_GE(std::stoull(m[1]), before);
  EXPECT_EQ(read_file(saved.text), *base64_decode(over));
  struct stat st {};
  ASSERT_EQ(::stat(saved.text.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A directory that cannot take the file: the whole text inline, no error.
  kept = keep_or_save_screenshot(over, dir + "/missing");
  EXPECT_FALSE(kept.saved);
  EXPECT_EQ(kept.text, over);
}

TEST(ScreenshotFile, NewFilesNeverClashNorFollowLinks) {
  dalu::testing::TempTmpdir tmp;
  const std::string dir = tmp.path().string();
  const std::uint64_t ms = 1700000000000;
  // Someone planted a link under the first name: it is neither followed nor replaced.
  const fs::path target = tmp.path() / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, tmp.path() / "dalu_browser-1700000000000.png");

  auto a = save_screenshot_new("QUFB", ms, dir);  // "AAA"
  auto b = save_screenshot_new("QkJC", ms, dir);  // "BBB", same millisecond
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, dir + "/dalu_browser-1700000000001.png");
  EXPECT_EQ(*b, dir + "/dalu_browser-1700000000002.png");
  EXPECT_EQ(read_file(*a), "AAA");
  EXPECT_EQ(read_file(*b), "BBB");
  EXPECT_EQ(read_file(target), "keep");

  auto bad = save_screenshot_new("QUF", ms, dir);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ScreenshotSaveError::Kind::Decode);
  auto missing = save_screenshot_new("QUFB", ms, dir + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ScreenshotSaveError::Kind::Write);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST(ScreenshotFile, AFailedWriteLeavesNoFileAndIsReported) {
  dalu::testing::TempTmpdir tmp;
  // Files may grow to 1000 bytes: the first write ends short, the next one fails.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = save_screenshot_new(base64_of_bytes(3000), 5, tmp.path().string());
  const fs::path named = tmp.path() / "given.png";
  auto given = save_screenshot_to(base64_of_bytes(3000), named.string());
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ScreenshotSaveError::Kind::Write);
  EXPECT_EQ(saved.error().text, "File too large (os error 27)");
  EXPECT_FALSE(fs::exists(tmp.path() / "dalu_browser-5.png"));
  // A path the caller named is written as asked: the failure is reported, the file is theirs.
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error().text, "File too large (os error 27)");
}

TEST(ScreenshotFile, CallerPathsAreCreatedOrTruncated) {
  dalu::testing::TempTmpdir tmp;
  const fs::path path = tmp.path() / "shot.png";
  std::ofstream(path) << "a much longer older content";
  ASSERT_TRUE(save_screenshot_to("QUFB", path.string()));
  EXPECT_EQ(read_file(path), "AAA");

  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {"", "No such file or directory (os error 2)"},
      {(tmp.path() / "missing" / "x.png").string(), "No such file or directory (os error 2)"},
      {tmp.path().string(), "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto r = save_screenshot_to("QUFB", c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, ScreenshotSaveError::Kind::Write);
    EXPECT_EQ(r.error().text, c.text) << c.path;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
  auto bad = save_screenshot_to("Q", path.string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ScreenshotSaveError::Kind::Decode);
  EXPECT_EQ(read_file(path), "AAA");  // an image that cannot be decoded touches nothing
}

TEST(LaunchPace, FewerAtOnceWhileLaunchesAreSlowMoreWhenFast) {
  using std::chrono::milliseconds;
  // A 20 s launch limit: slow is above 5 s, fast below 2.5 s.
  const milliseconds slow{5001}, between{4000}, fast{2499};
  struct Step {
    milliseconds took;
    bool launched;
    std::size_t allowance;  // after the step
  };
  struct Case {
    const char* name;
    std::size_t ceiling;
    std::vector<Step> steps;
  } cases[] = {
      {"slow launches halve it down to one, never below",
       4, {{slow, true, 2}, {slow, true, 1}, {slow, true, 1}, {milliseconds(60000), false, 1}}},
      {"fast launches raise it one at a time up to the ceiling, never above",
       4, {{slow, true, 2}, {slow, true, 1}, {fast, true, 2}, {fast, true, 3}, {fast, true, 4}, {fast, true, 4}}},
      {"a launch in between changes nothing",
       4, {{between, true, 4}, {slow, true, 2}, {between, true, 2}, {between, true, 2}}},
      {"a failure counts only when slow",
       4, {{slow, true, 2}, {fast, false, 2}, {slow, false, 1}}},
      {"a ceiling of zero is one", 0, {{fast, true, 1}, {slow, true, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchPace pace(c.ceiling, std::chrono::seconds(20));
    EXPECT_EQ(pace.allowance(), std::max<std::size_t>(1, c.ceiling));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(pace.record(c.steps[i].took, c.steps[i].launched), c.steps[i].allowance) << "step " << i;
      EXPECT_EQ(pace.allowance(), c.steps[i].allowance);
    }
  }
}
