// Browser-core pieces that need no browser: errors, the activity log, the start-up sweep.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "browser/activity.hpp"
#include "browser/error.hpp"
#include "browser/pool.hpp"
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

TEST(StartupSweep, UnreadableTempDirIsSkipped) {
  dalu::testing::ScopedEnv env("TMPDIR", "/nonexistent/dalu-sweep");
  sweep_stale_brovik_dirs();  // no throw, no effect
  dalu::testing::ScopedEnv empty("TMPDIR", "");
  sweep_stale_brovik_dirs();
  SUCCEED();
}
