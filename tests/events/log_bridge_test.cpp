// The event-to-log bridge: the filter, the level codes, and events written through the real sink.
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include "events/events.hpp"
#include "events/log_bridge.hpp"
#include "logsink/support.hpp"

namespace dalu::events {
namespace {

namespace fs = std::filesystem;
using L = spdlog::level::level_enum;

// Each case parses a filter and asks whether one event passes. A directive covers its own target
// and any target that starts with that text, so "dalu_browser_server" passes under
// "dalu_browser=info". A target no directive covers, such as "hyper::proto", "dalu" or "", is
// refused unless a bare level is given.
TEST(EventFilter, DirectivesMatchTargetsByPrefix) {
  struct Case {
    const char* filter;
    const char* target;
    L level;
    bool passes;
  };
  // The cases also show that "off" refuses even critical. Spaces around names, '=' and ',' are
  // ignored. Level words are read in any case, including "WARNING" and "ERR".
  const Case cases[] = {
      {"dalu_browser=info", "dalu_browser::server", L::warn, true},
      {"dalu_browser=info", "dalu_browser::core", L::err, true},
      {"dalu_browser=info", "dalu_browser_server", L::info, true},
      {"dalu_browser=info", "dalu_browser", L::info, true},
      {"dalu_browser=info", "dalu_browser::core", L::debug, false},
      {"dalu_browser=info", "hyper::proto", L::err, false},
      {"dalu_browser=info", "dalu", L::err, false},
      {"dalu_browser=info", "", L::err, false},
      {"dalu_browser=error", "dalu_browser::server", L::warn, false},
      {"dalu_browser=error", "dalu_browser::server", L::critical, true},
      {"dalu_browser=off", "dalu_browser::server", L::critical, false},
      {"dalu_browser=off,dalu_browser::core=warn", "dalu_browser::core", L::warn, true},  // longest wins
      {"dalu_browser=off,dalu_browser::core=warn", "dalu_browser::server", L::err, false},
      {"warn", "hyper::proto", L::warn, true},  // a bare level covers every other target
      {"warn,dalu_browser=error", "dalu_browser::core", L::warn, false},
      {"warn,dalu_browser=error", "other", L::warn, true},
      {" Dalu_Browser = WARNING , hyper=ERR ", "hyper", L::err, true},
      {" Dalu_Browser = WARNING , hyper=ERR ", "Dalu_Browser::x", L::warn, true},
      {"a=info,a=error", "a", L::warn, false},  // the later of equal targets wins
  };
  // ASSERT stops the test at the first filter that fails to parse, so the EXPECT below never
  // dereferences an empty optional.
  for (const Case& c : cases) {
    auto f = EventFilter::parse(c.filter);
    ASSERT_TRUE(f.has_value()) << c.filter;
    // A failing case prints both the filter and the target, so it can be found among the rows.
    EXPECT_EQ(f->enabled(c.target, c.level), c.passes) << c.filter << " / " << c.target;
  }
}

// Each malformed value is refused by parse, and from_env then falls back to the default. The
// default admits dalu_browser targets from info up and refuses other targets even at err.
TEST(EventFilter, UnreadableValuesFallBackToDefault) {
  // The values are: empty, separators only, an unknown level, a directive without a level, one
  // without a target, and one with two '='.
  for (const char* bad : {"", " , ", "loud", "dalu_browser=loud", "=info", "dalu_browser=", "a=info=b"}) {
    EXPECT_FALSE(EventFilter::parse(bad).has_value()) << bad;
    dalu::testing::ScopedEnv env(kFilterVariable, bad);
    EventFilter f = EventFilter::from_env();
    EXPECT_TRUE(f.enabled("dalu_browser::server", L::info)) << bad;
    EXPECT_FALSE(f.enabled("hyper", L::err)) << bad;
  }
  // With the variable unset, from_env gives the same default as for a malformed value.
  dalu::testing::ScopedEnv unset(kFilterVariable, nullptr);
  EXPECT_TRUE(EventFilter::from_env().enabled("dalu_browser::core", L::warn));
  EXPECT_FALSE(EventFilter::from_env().enabled("other", L::err));
  // A valid value replaces the default outright: once only "other" is named, dalu_browser::core is
  // refused even at err.
  dalu::testing::ScopedEnv set(kFilterVariable, "other=warn");
  EXPECT_TRUE(EventFilter::from_env().enabled("other", L::warn));
  EXPECT_FALSE(EventFilter::from_env().enabled("dalu_browser::core", L::err));
}

// These are the sink's level codes, not spdlog's ordinals. trace and debug share 0, and err and
// critical share 254.
TEST(LevelCode, EveryLevel) {
  EXPECT_EQ(level_code(L::trace), 0);
  EXPECT_EQ(level_code(L::debug), 0);
  EXPECT_EQ(level_code(L::info), 10);
  EXPECT_EQ(level_code(L::warn), 30);
  EXPECT_EQ(level_code(L::err), 254);
  EXPECT_EQ(level_code(L::critical), 254);
}

// Records what it is given.
class RecordingSink : public logsink::LogSink {
 public:
  // Keeps each entry in call order and returns an empty Result, so every write counts as a
  // success.
  logsink::Result<void> log(logsink::LogEntry e) override {
    entries.push_back(std::move(e));
    return {};
  }
  void shutdown() override {}
  std::vector<logsink::LogEntry> entries;
};

// The "trace" filter lets every level through. The fixed time of 1,700,000,123 seconds shows that
// epoch_secs comes from the message's own time, not from the clock.
TEST(LogBridge, MapsEveryLevelAndTakesTheEventTime) {
  auto sink = std::make_shared<RecordingSink>();
  LogBridge bridge(sink, *EventFilter::parse("trace"));
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'123));
  for (L level : {L::trace, L::debug, L::info, L::warn, L::err}) {
    // The target is "dalu_browser::core", yet each entry's src is expected to read "dalu_browser".
    spdlog::details::log_msg msg(t, spdlog::source_loc{}, "dalu_browser::core", level, "text");
    bridge.log(msg);
  }
  ASSERT_EQ(sink->entries.size(), 5u);
  // These codes follow the loop's level order from trace to err and match the level_code table
  // above.
  const std::uint8_t codes[] = {0, 0, 10, 30, 254};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& e = sink->entries[i];
    EXPECT_EQ(e.level, codes[i]);
    EXPECT_EQ(e.src, "dalu_browser");
    EXPECT_EQ(e.message, "text");
    EXPECT_EQ(e.epoch_secs, 1'700'000'123u);
    EXPECT_EQ(e.aux, 0u);
    EXPECT_TRUE(e.tags.empty());
  }
  // Before 1970: 0, and the sink puts in its own time.
  spdlog::details::log_msg old(std::chrono::system_clock::time_point(-std::chrono::seconds(5)), spdlog::source_loc{},
                               "dalu_browser", L::warn, "old");
  // The message time is 5 seconds before the epoch, so the bridge writes 0 for epoch_secs.
  bridge.log(old);
  EXPECT_EQ(sink->entries.back().epoch_secs, 0u);
}

// The real path: events raised with the macros, the bridge installed, a real logger under HOME.
class InstalledBridge : public ::testing::Test {
 protected:
  // HOME points at a fresh temp dir, so the logger writes its files there. The filter variable is
  // cleared, so the default filter applies unless a test sets it before start().
  InstalledBridge() : home_env_("HOME", home_.path().c_str()), filter_env_(kFilterVariable, nullptr) {}
  // Removes the installed sink, so later tests do not write through this fixture's logger.
  ~InstalledBridge() override { install_sink(nullptr); }

  // start() must run before any event is raised. A failed ASSERT here returns only from start, not
  // from the test.
  void start() {
    auto config = logsink::LoggerConfig::defaults();
    auto created = logsink::Logger::create(config);
    ASSERT_TRUE(created.ok());
    logger_ = created.value();
    install_log_bridge(logger_);
  }

  // The lines written, after the sink has shut down.
  std::vector<std::string> lines() {
    // After shutdown, every file in the logger's dalu_browser directory is read. A missing
    // directory means no line was written.
    logger_->shutdown();
    fs::path dir = home_.path() / "dalu" / "var" / "logs" / "dalu_browser";
    std::vector<std::string> all;
    if (!fs::exists(dir)) return all;
    for (const auto& e : fs::directory_iterator(dir)) {
      for (auto& l : dalu::testing::read_lines(e.path())) all.push_back(std::move(l));
    }
    return all;
  }

  // The fields after the time: aux, level code, tags, message.
  static std::string tail(const std::string& line) { return line.substr(line.find('\t') + 1); }

  dalu::testing::TempDir home_;
  dalu::testing::ScopedEnv home_env_;
  dalu::testing::ScopedEnv filter_env_;
  std::shared_ptr<logsink::Logger> logger_;
};

// Only the two dalu_browser warn and error events should reach the file. Info and debug are below
// the default level, and hyper is not in the default filter. The default spdlog logger is not
// bridged. The 2049-character message is refused outright. Nothing may reach stdout or stderr.
TEST_F(InstalledBridge, WritesWarnAndErrorWithLevelCodesAndDropsTheRest) {
  start();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  DALU_EVENT_WARN("dalu_browser::server", "accept paused: {}", "too many files");
  DALU_EVENT_ERROR("dalu_browser::core", "browser {} crashed\nstack", 7);
  DALU_EVENT_INFO("dalu_browser::server", "starting");  // below the ceiling: never raised
  DALU_EVENT_DEBUG("dalu_browser::server", "detail");
  logger("dalu_browser::server").info("direct info call");  // the ceiling holds here too
  DALU_EVENT_ERROR("hyper::proto", "library error");         // not our target
  spdlog::warn("default logger warning");
  DALU_EVENT_WARN("dalu_browser::server", "{}", std::string(2049, 'x'));  // too large: dropped whole
  auto written = lines();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(written.size(), 2u);
  const auto now = logsink::epoch_seconds(std::chrono::system_clock::now());
  // The first field is the write time in epoch seconds, and it is allowed 5 seconds of slack.
  EXPECT_NEAR(static_cast<double>(std::stoull(written[0])), static_cast<double>(now), 5.0);
  // An entry with no tags is written as "-".
  EXPECT_EQ(tail(written[0]), "0\t30\t-\taccept paused: too many files");
  // The newline in the message is written as "[BR]", which keeps one event to one line.
  EXPECT_EQ(tail(written[1]), "0\t254\t-\tbrowser 7 crashed[BR]stack");
}

// The variable is set before start(), so the installed bridge reads it. "hyper=error" admits the
// library's error but not its warning.
TEST_F(InstalledBridge, FilterVariableCanAdmitLibraryTargets) {
  dalu::testing::ScopedEnv env(kFilterVariable, "dalu_browser=warn,hyper=error");
  start();
  DALU_EVENT_ERROR("hyper::proto", "library error");
  DALU_EVENT_WARN("hyper::proto", "library warning");
  DALU_EVENT_WARN("dalu_browser::core", "ours");
  auto written = lines();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(tail(written[0]), "0\t254\t-\tlibrary error");
  EXPECT_EQ(tail(written[1]), "0\t30\t-\tours");
}

TEST_F(InstalledBridge, SharedBucketRefusesFloodAndShutdownDropsLaterEvents) {
  start();
  // All 1000 events go to one target within a short time, which is enough to empty the shared
  // bucket.
  for (int i = 0; i < 1000; ++i) DALU_EVENT_WARN("dalu_browser::server", "flood {}", i);
  logger_->shutdown();
  // This event arrives after shutdown. It is counted as an "other" drop, not a rate-limited one.
  DALU_EVENT_ERROR("dalu_browser::server", "after shutdown");
  auto written = lines();
  // 200 at once, then 100 for each second boundary crossed while flooding (one or two at most).
  EXPECT_GE(written.size(), 200u);
  EXPECT_LE(written.size(), 400u);
  // Every flood event that was not written must be counted as rate-limited, so written plus
  // rate_limited is 1000.
  EXPECT_EQ(logger_->drops().rate_limited, 1000u - written.size());
  EXPECT_EQ(logger_->drops().other, 1u);
}

class ThrowingSink : public logsink::LogSink {
 public:
  // Throws on every entry, to show that a sink failure does not escape the bridge or print
  // anything.
  logsink::Result<void> log(logsink::LogEntry) override { throw std::runtime_error("sink broke"); }
  void shutdown() override {}
};

// Neither a throwing sink nor a bad format string may print anything to the console.
TEST(LogBridgeFailure, FailingSinkPrintsNothing) {
  dalu::testing::ScopedEnv env(kFilterVariable, nullptr);
  install_log_bridge(std::make_shared<ThrowingSink>());
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  DALU_EVENT_ERROR("dalu_browser::server", "lost {}", 1);
  // fmt::runtime moves the format check to run time. Two placeholders with one argument then fail
  // while formatting.
  logger("dalu_browser::server").warn(fmt::runtime("bad format {} {}"), 1);  // too few arguments
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Resets the global sink, so later tests are not sent to the throwing one.
  install_sink(nullptr);
}

}  // namespace
}  // namespace dalu::events
