// Configuration defaults, log roots, source rules, file names, record lines and error texts.
#include <gtest/gtest.h>

#include <chrono>

#include "logsink/config.hpp"
#include "logsink/entry.hpp"
#include "logsink/errors.hpp"
#include "logsink/support.hpp"

namespace dalu::logsink {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// With HOME pointed at a temporary directory, the root follows it and no owner-only base is set.
TEST(LoggerConfig, DefaultsUseHomeAndDocumentedValues) {
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path().c_str());
  LoggerConfig c = LoggerConfig::defaults();
  EXPECT_EQ(c.root, home.path() / "dalu" / "var" / "logs");
  EXPECT_TRUE(c.owner_only_base.empty());
  EXPECT_EQ(c.rate_per_sec, std::optional<std::uint32_t>(100));
  EXPECT_EQ(c.channel_capacity, 100000u);
  EXPECT_EQ(c.flush_interval_ms, 100u);
  EXPECT_EQ(c.buffer_bytes, 262144u);
  EXPECT_EQ(c.max_open_files, 128u);
  EXPECT_EQ(c.rotate_bytes, 268435456u);
  EXPECT_EQ(c.rotate_keep, 8u);
  EXPECT_EQ(c.max_sources, 4096u);
  EXPECT_EQ(c.burst, 200u);
  EXPECT_EQ(c.grace_secs, 3u);
  EXPECT_EQ(c.block_secs, 30u);
  EXPECT_FALSE(c.fsync_on_exit);
}

// A non-empty HOME wins, and an empty or unset HOME falls back to the passwd directory. When that
// is also absent or empty, the root goes under /tmp and /tmp/dalu becomes the owner-only base.
// Non-UTF-8 bytes in HOME pass through unchanged.
TEST(LoggerConfig, RootFallsBackFromHomeToPasswdToTmp) {
  struct Case {
    const char* home;
    std::optional<std::string> passwd;
    std::string root;
    std::string owner_only_base;
  };
  const Case cases[] = {
      {"/home/ann", "/home/pw", "/home/ann/dalu/var/logs", ""},
      {"", "/home/pw", "/home/pw/dalu/var/logs", ""},
      {nullptr, "/home/pw", "/home/pw/dalu/var/logs", ""},
      {"", std::nullopt, "/tmp/dalu/var/logs", "/tmp/dalu"},
      {nullptr, "", "/tmp/dalu/var/logs", "/tmp/dalu"},
      {"/home/\xff\xfe", std::nullopt, "/home/\xff\xfe/dalu/var/logs", ""},  // raw bytes kept
  };
  for (const Case& c : cases) {
    LogRoot r = resolve_log_root(c.home, c.passwd);
    // A null HOME is printed as (unset), since streaming a null char pointer is not allowed.
    EXPECT_EQ(r.root.native(), c.root) << (c.home ? c.home : "(unset)");
    EXPECT_EQ(r.owner_only_base.native(), c.owner_only_base) << (c.home ? c.home : "(unset)");
  }
}

// The number goes after the full file name, extension included, and a relative path stays
// relative.
TEST(LoggerConfig, RotatedPathAppendsNumber) {
  EXPECT_EQ(rotated_path("/x/06-15.log", 3).native(), "/x/06-15.log.3");
  EXPECT_EQ(rotated_path("01-02.log", 8).native(), "01-02.log.8");
}

// A source splits on dots into at most three parts, each a directory under the given root. An
// empty part, slash or backslash makes it invalid, and four or more parts make it too deep. The
// slash in a.b.c.d/e is reported as invalid rather than too deep.
TEST(SourceRules, DirectoriesAndErrors) {
  struct Case {
    std::string src;
    std::string dirs;  // when accepted
    std::optional<LoggerError> error;
  };
  const Case cases[] = {
      {"dalu_browser", "/root/dalu_browser", std::nullopt},
      {"a.b", "/root/a/b", std::nullopt},
      {"a.b.c", "/root/a/b/c", std::nullopt},
      {"a.b.c.d", "", LoggerError::src_too_deep("a.b.c.d", 4)},
      {"", "", LoggerError::invalid_src("")},
      {".a", "", LoggerError::invalid_src(".a")},
      {"a.", "", LoggerError::invalid_src("a.")},
      {"a..b", "", LoggerError::invalid_src("a..b")},
      {"a/b", "", LoggerError::invalid_src("a/b")},
      {"a\\b", "", LoggerError::invalid_src("a\\b")},
      {"..", "", LoggerError::invalid_src("..")},
      {"a..b.c.d", "", LoggerError::invalid_src("a..b.c.d")},  // empty part beats too deep
      {"a.b.c.d/e", "", LoggerError::invalid_src("a.b.c.d/e")},
  };
  for (const Case& c : cases) {
    std::string dir = "/root";
    auto r = append_source_dirs(c.src, dir);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.src;
      EXPECT_EQ(r.error(), *c.error) << c.src;
      // A refused source leaves the directory string as it was, so nothing is appended until the
      // whole source passes.
      EXPECT_EQ(dir, "/root") << c.src;
    } else {
      ASSERT_TRUE(r.ok()) << c.src;
      EXPECT_EQ(dir, c.dirs);
    }
  }
}

// Names use the UTC month and day with no year. One second before 1 March 2023 is 28 February in a
// non-leap year, and the epoch and earlier times map to 01-01.
TEST(DayFileName, UtcMonthAndDay) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    const char* name;
  };
  const Case cases[] = {
      {sys_days{2024y / February / 29}, "02-29.log"},
      {sys_days{2024y / March / 1}, "03-01.log"},
      {sys_days{2023y / March / 1} - 1s, "02-28.log"},
      {sys_days{2023y / March / 1}, "03-01.log"},
      {sys_days{2024y / December / 31} + 23h + 59min + 59s, "12-31.log"},
      {sys_days{2023y / December / 31}, "12-31.log"},
      {sys_days{2025y / January / 1}, "01-01.log"},
      {sys_days{2024y / March / 5} + 12h, "03-05.log"},
      {system_clock::time_point{}, "01-01.log"},
      {sys_days{1969y / July / 20}, "01-01.log"},  // before 1970 counts as 1 January 1970
  };
  for (const Case& c : cases) EXPECT_EQ(day_file_name(c.t), c.name);
}

// Fields are epoch, aux, level, tags and message, joined by tabs. The second argument supplies the
// time only when epoch_secs is 0, so 99 is ignored and 1234 is used. A tab becomes a space and
// \r\n a single [BR].
TEST(RecordLine, FieldsTagsAndMessage) {
  LogEntry e;
  e.epoch_secs = 1700000000;
  e.aux = 7;
  e.level = 30;
  e.message = "a\tb\r\nc";
  std::string line;
  append_record_line(e, 99, line);
  EXPECT_EQ(line, "1700000000\t7\t30\t-\ta b[BR]c\n");

  LogEntry now;  // epoch 0: the current time stands in
  now.level = 254;
  line.clear();
  append_record_line(now, 1234, line);
  EXPECT_EQ(line, "1234\t0\t254\t-\t\n");  // empty message: line ends in tab, line feed
}

// Each tag loses all whitespace, Unicode spaces included, and tags are joined by commas. No tags
// gives '-', but a lone all-space tag gives an empty field, and an empty first tag leaves a
// leading comma. Bytes that are not UTF-8 stay.
TEST(RecordLine, TagsField) {
  struct Case {
    std::vector<std::string> tags;
    std::string field;
  };
  const Case cases[] = {
      {{" x y ", "a,b", "z"}, "xy,ab,z"},
      {{}, "-"},
      {{"   "}, ""},
      {{"", "a"}, ",a"},
      {{"t\ta\nb\rc"}, "tabc"},
      {{"a\u00a0b\u2003c\u3000d"}, "abcd"},  // Unicode whitespace goes too
      {{"caf\u00e9"}, "caf\u00e9"},
      {{"bad\xff"}, "bad\xff"},  // not UTF-8: kept
  };
  for (const Case& c : cases) {
    std::string out;
    append_tags_field(c.tags, out);
    EXPECT_EQ(out, c.field);
  }
}

// A \r\n pair is one break, and any other \r or \n is one each. So \r\r\n is \r then \r\n, two
// [BR], and \n\r is also two. A literal [BR] in the text is left as it is.
TEST(RecordLine, MessageLineBreaks) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"\r\r\n", "[BR][BR]"},
      {"\n\r", "[BR][BR]"},
      {"end\r", "end[BR]"},
      {"a\nb\nc", "a[BR]b[BR]c"},
      {"", ""},
      {"\t\t", "  "},
      {"plain [BR] text \u00e9", "plain [BR] text \u00e9"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_message_field(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// Each error has a display text and a struct-like debug form. Only io carries a cause, and its
// text uses the error code's message.
TEST(LoggerError, TextsAndDebugForms) {
  struct Case {
    LoggerError e;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {LoggerError::invalid_src("a..b"), "invalid log src 'a..b'", "InvalidSrc(\"a..b\")"},
      {LoggerError::src_too_deep("a.b.c.d", 4), "log src 'a.b.c.d' has 4 parts, max is 3",
       "SrcTooDeep { src: \"a.b.c.d\", parts: 4 }"},
      {LoggerError::channel_closed(), "logger channel closed", "ChannelClosed"},
      {LoggerError::already_shutdown(), "logger already shut down", "AlreadyShutdown"},
      {LoggerError::message_too_large(2049, 2048), "log message too large: 2049 bytes (max 2048)",
       "MessageTooLarge { len: 2049, limit: 2048 }"},
      {LoggerError::rate_limited("dalu_browser", 30), "log source 'dalu_browser' rate-limited (retry after 30s)",
       "RateLimited { src: \"dalu_browser\", retry_after_secs: 30 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.text);
    EXPECT_EQ(c.e.debug_string(), c.debug);
    EXPECT_FALSE(c.e.cause().has_value());
  }
  auto io = LoggerError::io(std::make_error_code(std::errc::resource_unavailable_try_again));
  EXPECT_EQ(io.to_string(), "logger I/O error: Resource temporarily unavailable");
  ASSERT_TRUE(io.cause().has_value());
  EXPECT_EQ(*io.cause(), std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace
}  // namespace dalu::logsink
