/*
 * Checks the server's plain helpers against tables of inputs and literal answers, with no browser
 * involved: port and socket-path reading, command-line handling, the banner's layout and context
 * headers. The last test runs shell scripts through run_captured with short limits, then confirms
 * through /proc that a background child the script started was killed with it. The tests share no
 * state.
 */
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/message.hpp"
#include "service/claude.hpp"
#include "service/cli.hpp"
#include "service/config.hpp"
#include "service/context.hpp"
#include "service/server.hpp"

namespace dalu::service {
namespace {

// A value counts only when it is digits with at most one leading '+' and fits in 16 bits; leading
// zeros are allowed, so "0000000000009000" gives 9000. Anything else, including surrounding spaces
// or absence, falls back to 8884, while "0" stays 0.
TEST(Port, StrictRuleWithFallback) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 8884}, {"9000", 9000}, {"+9000", 9000}, {"09000", 9000}, {"65535", 65535},
      {"65536", 8884},      {"-1", 8884},   {"9000 ", 8884}, {" 9000", 8884}, {"", 8884},
      {"+", 8884},          {"0", 0},       {"++1", 8884},   {"9x", 8884},    {"0000000000009000", 9000},
      {"99999999999999999999", 8884},       {"\xff", 8884},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    EXPECT_EQ(parse_port(v), c.port) << (c.value ? "'" + *c.value + "'" : "absent");
  }
}

TEST(SocketPath, DirectoryHomeAndFallbacks) {
  using O = std::optional<std::string_view>;
  // The first argument is a directory that gets dalu_browser/rpc.sock appended, with a trailing
  // slash dropped; an empty one yields a relative path, and an absent or unreadable one switches
  // to the home layout.
  EXPECT_EQ(socket_path_from(O("/run/x"), O("/home/u")), "/run/x/dalu_browser/rpc.sock");
  EXPECT_EQ(socket_path_from(O("/run/x/"), O("/home/u")), "/run/x/dalu_browser/rpc.sock");
  EXPECT_EQ(socket_path_from(O(""), O("/home/u")), "dalu_browser/rpc.sock");
  EXPECT_EQ(socket_path_from(O("rel"), std::nullopt), "rel/dalu_browser/rpc.sock");
  EXPECT_EQ(socket_path_from(std::nullopt, O("/home/u")), "/home/u/dalu/var/sockets/dalu_browser/rpc.sock");
  EXPECT_EQ(socket_path_from(std::nullopt, O("/home/u/")), "/home/u/dalu/var/sockets/dalu_browser/rpc.sock");
  EXPECT_EQ(socket_path_from(O("/bad\xff"), O("/home/u")), "/home/u/dalu/var/sockets/dalu_browser/rpc.sock");
  // With neither value usable there is no path at all.
  EXPECT_EQ(socket_path_from(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(socket_path_from(O("/bad\xff"), O("/also\xfe")), std::nullopt);
}

TEST(CommandLine, HelpVersionAndRefusals) {
  auto run = [](std::vector<std::string> args, std::string& out, std::string& err) {
    std::ostringstream o, e;
    auto st = handle_command_line(args, o, e);
    out = o.str();
    err = e.str();
    return st;
  };
  std::string out, err;
  // No arguments yields no exit status; with -h first, help is printed and 0 returned even though
  // later arguments are unknown.
  EXPECT_EQ(run({}, out, err), std::nullopt);
  EXPECT_EQ(run({"-h", "whatever", "--bogus"}, out, err), 0);
  EXPECT_EQ(out, kHelpText);
  EXPECT_EQ(run({"-V"}, out, err), 0);
  EXPECT_EQ(out, "dalu_browser_server 0.1.0\n");
  // Matching is exact and case-sensitive with no bundled flags, so each of these is refused with
  // status 2 before the "-h" after it is looked at.
  for (std::string arg : {"--HELP", "-v", "-help", "--version=1", "-hV", ""}) {
    EXPECT_EQ(run({arg, "-h"}, out, err), 2) << arg;
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "dalu_browser_server: unknown argument '" + arg + "'\nTry '--help' for usage.\n");
  }
}

TEST(Banner, ColumnsAndLines) {
  std::string b = banner("/s/dalu_browser/rpc.sock", 0, false);
  std::vector<std::string> lines;
  std::istringstream in(b);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[3], "Socket:  /s/dalu_browser/rpc.sock");
  EXPECT_EQ(lines[4], "TCP:     localhost:0");
  EXPECT_EQ(lines[5], "Browser: headless");
  for (int i = 8; i <= 15; ++i) EXPECT_EQ(lines[i].find(" - "), 39u) << lines[i];  // the dash in column 41
  EXPECT_EQ(banner("x", 1, true).find("Browser: visible\n") != std::string::npos, true);
}

TEST(Context, HeaderReadingRules) {
  auto ctx_of = [](std::vector<std::pair<std::string, std::string>> hs) {
    http::Headers h;
    for (auto& [k, v] : hs) h.add(k, v);
    return read_dalu_context(h);
  };
  // With no headers the context is 0, claims are absent and the prefix is empty.
  auto none = ctx_of({});
  EXPECT_EQ(none.context, 0u);
  EXPECT_FALSE(none.claims.has_value());
  EXPECT_EQ(none.forwarded_prefix, "");

  // Same digits-with-optional-plus rule as ports but over 64 bits; anything unreadable reads as 0
  // rather than failing.
  const std::vector<std::pair<std::string, std::uint64_t>> contexts = {
      {"42", 42}, {"+42", 42}, {" 42", 0}, {"42 ", 0}, {"-1", 0}, {"4x", 0}, {"+", 0}, {"", 0},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}, {"4\x80", 0}};
  for (const auto& [v, want] : contexts) EXPECT_EQ(ctx_of({{"X-Dalu-Context", v}}).context, want) << v;

  using L = std::vector<std::string>;
  // Claims split on every comma and are trimmed of spaces and tabs, so empty entries survive: ",,"
  // gives three empty claims.
  EXPECT_EQ(ctx_of({{"x-dalu-claims", "a, b,,c "}}).claims, (L{"a", "b", "", "c"}));
  EXPECT_EQ(ctx_of({{"x-dalu-claims", ",,"}}).claims, (L{"", "", ""}));
  EXPECT_EQ(ctx_of({{"x-dalu-claims", ""}}).claims, (L{""}));
  EXPECT_EQ(ctx_of({{"x-dalu-claims", "\ta\t"}}).claims, (L{"a"}));
  // One disallowed byte makes the whole claims header absent, not just that entry.
  EXPECT_FALSE(ctx_of({{"x-dalu-claims", "a\x80"}}).claims.has_value());
  EXPECT_FALSE(ctx_of({{"x-dalu-claims", "a\x7f"}}).claims.has_value());

  // Trailing slashes are stripped while inner doubled slashes stay, so "///" reduces to "".
  const std::vector<std::pair<std::string, std::string>> prefixes = {
      {"/base/", "/base"}, {"/base//", "/base"}, {"/", ""}, {"///", ""}, {"base", "base"}, {"/a//b/", "/a//b"}};
  for (const auto& [v, want] : prefixes) EXPECT_EQ(ctx_of({{"x-forwarded-prefix", v}}).forwarded_prefix, want) << v;

  // Only the first of repeated headers counts.
  EXPECT_EQ(ctx_of({{"x-dalu-context", "1"}, {"x-dalu-context", "2"}}).context, 1u);
}

TEST(Commands, APassedLimitEndsTheCommandWithWhatItStarted) {
  using namespace std::chrono_literals;
  char dir_template[] = "/tmp/dalu-commands-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  const std::string pid_file = (dir / "pid").string();
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds limit;
    bool timed_out, success;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"done in time", "echo done; exit 0", kClaudeCommandLimit, false, true, "done\n"},
      {"hangs", "echo early; sleep 600 & echo $! > '" + pid_file + "'; wait", 300ms, true, false, "early\n"},
      // The command itself ends, but what it started keeps its output open.
      {"leaves its output open", "sleep 600 & echo $! > '" + pid_file + "'", 300ms, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file);
    // Output printed before the limit is kept, as "early\n" shows in the hanging case.
    auto r = run_captured({"sh", "-c", c.script}, c.limit);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.out, c.out);
    // Only timed-out runs leave behind a background sleep whose pid the script wrote to the file.
    if (!c.timed_out) continue;
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    // Killed with its group: gone, or a zombie until its new parent reaps it.
    std::string stat;
    // Polls up to 200 times 10 ms, about 2 s, until the stat file reads empty (process gone) or
    // shows state Z.
    for (int i = 0; i < 200; ++i) {
      std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
      std::getline(f, stat);
      if (stat.empty() || stat.find(") Z ") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dalu::service
