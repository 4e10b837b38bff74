// Browser instances, pages, navigation and the staged close against real Chromium.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "browser/instance.hpp"
#include "browser/pool.hpp"
#include "cdp/browser.hpp"
#include "cdp/connection.hpp"
#include "cdp/page.hpp"
#include "events/events.hpp"
#include "support/launch_limit.hpp"
#include "support/page_server.hpp"
#include "support/processes.hpp"
#include "support/runtime.hpp"
#include "support/temp_env.hpp"

using namespace dalu::browser;
namespace fs = std::filesystem;
using dalu::testing::group_gone;
using dalu::testing::kLaunchLimit;

namespace {

class BrowserTest : public ::testing::Test {
 protected:
  void TearDown() override {
    dalu::cdp::Connection::set_command_timeout(std::chrono::seconds(30));
    BrowserInstance::set_close_limits_for_testing({});
  }

  std::shared_ptr<BrowserInstance> launch(BrowserOptions options = {}) {
    auto r = rt.run(BrowserInstance::launch(options, kLaunchLimit));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? *r : nullptr;
  }

  // Page targets of the browser, as the browser itself lists them.
  std::size_t tab_count(const PageHandle& probe) {
    auto targets = rt.run(probe.cdp().call("Target.getTargets"));
    std::size_t n = 0;
    if (targets) {
      for (const auto& t : (*targets)["targetInfos"]) n += t["type"] == "page";
    }
    return n;
  }

  // Entries of the private temporary directory whose name starts with `prefix`.
  std::size_t entries_named(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) n += e.path().filename().string().rfind(prefix, 0) == 0;
    return n;
  }

  dalu::testing::TempTmpdir tmp;
  dalu::testing::Runtime rt;
};

TEST_F(BrowserTest, ProfileDirectoryFollowsTmpdir) {
  auto b = launch();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id().size(), 36u);
  EXPECT_EQ(*b->user_data_dir(), tmp.path() / ("brovik-" + b->id()));
  EXPECT_TRUE(fs::is_directory(*b->user_data_dir()));
  rt.run(b->close());
  EXPECT_FALSE(fs::exists(*b->user_data_dir()));

  // A TMPDIR that does not exist yet is created with the profile.
  dalu::testing::ScopedEnv deeper("TMPDIR", (tmp.path() / "not" / "yet").string());
  auto c = launch();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user_data_dir()->parent_path(), tmp.path() / "not" / "yet");
  rt.run(c->close());
}

TEST_F(BrowserTest, EmptyTmpdirMeansTheWorkingDirectory) {
  auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  dalu::testing::ScopedEnv empty("TMPDIR", "");
  auto b = launch();
  fs::current_path(cwd);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->user_data_dir()->string(), "brovik-" + b->id());
  rt.run(b->close());
}

// An executable shell script `name` in the test's temporary directory.
std::string write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

// Whether our child `pid` has been reaped: a zombie keeps its /proc entry until then.
bool reaped_yet(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Whether `done` turns true within a generous limit (work finishing in the background).
template <class Pred>
bool soon(Pred done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Processes whose command line mentions `needle` (browsers name their profile directory there).
std::size_t processes_mentioning(const std::string& needle) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmdline.find(needle) != std::string::npos && dalu::testing::pid_alive(std::stoi(name))) ++n;
  }
  return n;
}

TEST_F(BrowserTest, FailedLaunchLeavesNothingBehind) {
  struct Case {
    const char* name;
    BrowserOptions options;
    std::chrono::milliseconds budget;
    std::string error_part;
  };
  BrowserOptions missing;
  missing.chrome_path = "/nonexistent/chrome";
  BrowserOptions long_agent;
  long_agent.user_agent = std::string(200 * 1024, 'a');  // longer than one argument may be
  // A real browser whose answers go nowhere (a helper holds our end of the pipe open): the
  // launch limit passes.
  BrowserOptions silent;
  silent.chrome_path = write_script(tmp.path(), "silent-chromium", "sleep 300 &\nexec /usr/bin/chromium \"$@\" 4>/dev/null\n");
  const Case cases[] = {
      {"missing executable", missing, std::chrono::seconds(20), "No such file or directory"},
      {"argument too long", long_agent, std::chrono::seconds(20), "Argument list too long"},
      {"no answer in time", silent, std::chrono::seconds(5), "Browser launch timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rt.run(BrowserInstance::launch(c.options, c.budget));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Browser);
    EXPECT_EQ(r.error().to_string().rfind("Browser error: ", 0), 0u);
    EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos) << r.error().to_string();
    EXPECT_EQ(entries_named("brovik-"), 0u);
    EXPECT_EQ(entries_named("org.chromium."), 0u);  // the killed browser's singleton directory
    EXPECT_EQ(processes_mentioning(tmp.path().string()), 0u);
  }
}

// Records the messages of the events raised while it is installed.
class EventRecorder : public spdlog::sinks::sink {
 public:
  EventRecorder() { dalu::events::install_sink(std::shared_ptr<spdlog::sinks::sink>(this, [](auto*) {})); }
  ~EventRecorder() override { dalu::events::install_sink(nullptr); }
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex);
    messages.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  std::mutex mutex;
  std::vector<std::string> messages;
};

TEST_F(BrowserTest, UserAgentAndHeadlessFallbackWithoutDisplay) {
  EventRecorder events;
  dalu::testing::ScopedEnv no_x("DISPLAY", std::nullopt);
  dalu::testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  BrowserOptions options;
  options.headless = false;
  options.user_agent = "dalu-test-agent/1.0";
  auto b = launch(options);
  ASSERT_TRUE(b);
  {
    std::lock_guard lock(events.mutex);
    ASSERT_EQ(events.messages.size(), 1u);
    EXPECT_EQ(events.messages[0],
              "No display found (DISPLAY/WAYLAND_DISPLAY not set). Falling back to headless mode. Use screenshot "
              "streaming to view remotely.");
  }
  auto page = rt.run(b->new_page(std::nullopt));
  ASSERT_TRUE(page);
  nlohmann::json params = {{"expression", "navigator.userAgent"}, {"returnByValue", true}};
  auto ua = rt.run(page->cdp().call("Runtime.evaluate", params));
  ASSERT_TRUE(ua);
  EXPECT_EQ((*ua)["result"]["value"], "dalu-test-agent/1.0");
  rt.run(b->close());
  std::lock_guard lock(events.mutex);
  EXPECT_EQ(events.messages.size(), 1u);  // a clean close is silent
}

TEST_F(BrowserTest, PagesNavigateListAndClose) {
  dalu::testing::PageServer server;
  server.set("/a", "<html><head><title>A</title></head><body>a</body></html>");
  auto b = launch();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->list_pages().empty());

  auto blank = rt.run(b->new_page(std::nullopt));
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank->url(), "about:blank");
  auto page = rt.run(b->new_page(server.url("/a")));
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(*page->url(), server.url("/a"));
  EXPECT_EQ(b->list_pages().size(), 2u);
  ASSERT_TRUE(b->get_page(page->id()));
  EXPECT_FALSE(b->get_page("unknown"));

  auto frag = rt.run(page->navigate(server.url("/a#x")));
  ASSERT_TRUE(frag);
  EXPECT_EQ(*page->url(), server.url("/a#x"));

  // A failed first navigation leaves no page registered and no tab open.
  auto before = tab_count(*blank);
  auto failed = rt.run(b->new_page("http://127.0.0.1:" + std::to_string(dalu::testing::closed_port()) + "/"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Navigation error: net::ERR_CONNECTION_REFUSED");
  EXPECT_EQ(b->list_pages().size(), 2u);
  auto tabs = tab_count(*blank);
  for (int i = 0; i < 1500 && tabs != before; ++i) {  // the tab goes a moment after its close answer
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tabs = tab_count(*blank);
  }
  EXPECT_EQ(tabs, before);

  // A server that never answers runs into the deadline; the navigation is stopped then, so the
  // page answers at once on the document it shows (the browser would hold every command for its
  // renderer until the navigation ended).
  dalu::cdp::Connection::set_command_timeout(std::chrono::milliseconds(1500));
  auto hang = rt.run(page->navigate(server.url("/hang")));
  ASSERT_FALSE(hang);
  EXPECT_EQ(hang.error().to_string(), "Navigation error: Request timed out.");
  dalu::cdp::Connection::set_command_timeout(std::chrono::seconds(30));
  const auto asked = std::chrono::steady_clock::now();
  auto title = rt.run(page->title());
  ASSERT_TRUE(title) << title.error().to_string();
  EXPECT_EQ(*title, "A");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  EXPECT_EQ(*page->url(), server.url("/a#x"));

  EXPECT_TRUE(rt.run(b->close_page(page->id())));
  EXPECT_TRUE(rt.run(b->close_page(page->id())));  // unknown now: still a success
  EXPECT_TRUE(rt.run(b->close_page("never-registered")));
  EXPECT_EQ(b->list_pages().size(), 1u);
  EXPECT_FALSE(page->url());  // its channel is gone

  rt.run(b->close());
}

// Headless Chromium paints only the front tab of a window; a page that does not paint waits
// forever for the frame a capture needs. Every page shows and can be captured, the first one
// (the browser's own blank tab) included, whichever was opened, clicked or captured last.
TEST_F(BrowserTest, EveryPageRendersWhicheverCameLast) {
  dalu::testing::PageServer server;
  // A still page: nothing in it asks for a new frame by itself.
  server.set("/still", "<html><head><title>S</title></head><body><button id=b>b</button></body></html>");
  auto b = launch();
  ASSERT_TRUE(b);
  std::vector<PageHandle> pages;
  for (int i = 0; i < 3; ++i) {
    auto page = rt.run(b->new_page(server.url("/still")));
    ASSERT_TRUE(page) << page.error().to_string();
    pages.push_back(*page);
  }
  // A capture takes well under a second; a page that never paints fails at this limit.
  dalu::cdp::Connection::set_command_timeout(std::chrono::seconds(5));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto state = rt.run(pages[i].evaluate("document.visibilityState"));
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ(*state, "\"visible\"") << "page " << i;
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < pages.size(); ++i) {
      auto shot = rt.run(pages[i].screenshot());
      EXPECT_TRUE(shot) << "round " << round << ", page " << i << ": " << shot.error().to_string();
    }
    // Between the rounds another page is clicked and captured whole.
    if (round == 0) {
      ASSERT_TRUE(rt.run(pages[0].click("#b")));
      ASSERT_TRUE(rt.run(pages[2].screenshot_base64(true)));
    }
  }
  rt.run(b->close());
}

TEST_F(BrowserTest, StagedCloseOfHealthyBrowser) {
  auto b = launch();
  ASSERT_TRUE(b);
  pid_t pid = b->pid();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt.run(b->new_page(std::nullopt)));
  rt.run(b->close());
  EXPECT_TRUE(b->list_pages().empty());
  EXPECT_FALSE(fs::exists(*b->user_data_dir()));
  EXPECT_TRUE(reaped_yet(pid));  // no zombie left behind
  EXPECT_TRUE(group_gone(pid));

  // Closed stays closed.
  rt.run(b->close());
  auto page = rt.run(b->new_page(std::nullopt));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().to_string(), "Browser error: browser is closed");
}

TEST_F(BrowserTest, StagedCloseOfFrozenBrowserKillsIt) {
  auto b = launch();
  ASSERT_TRUE(b);
  pid_t pid = b->pid();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt.run(b->new_page(std::nullopt)));
  EXPECT_EQ(entries_named("org.chromium."), 1u);  // the browser's singleton-socket directory
  // Each page's close alone could wait the full command limit, made long here so that no slow
  // machine comes near it; the page stage as a whole is bounded by a limit of its own.
  BrowserInstance::set_close_limits_for_testing({std::chrono::milliseconds(500), std::chrono::milliseconds(800),
                                                 std::chrono::milliseconds(1000), std::chrono::milliseconds(600)});
  dalu::cdp::Connection::set_command_timeout(std::chrono::minutes(2));
  ::kill(pid, SIGSTOP);
  auto start = std::chrono::steady_clock::now();
  rt.run(b->close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(2));
  EXPECT_TRUE(group_gone(pid));
  EXPECT_FALSE(fs::exists(*b->user_data_dir()));
  // A killed browser cannot remove its singleton-socket directory; the close does.
  EXPECT_EQ(entries_named("org.chromium."), 0u);
}

TEST_F(BrowserTest, KilledDuringItsOwnShutdownLeavesNoSingletonDirectory) {
  auto b = launch();
  ASSERT_TRUE(b);
  pid_t pid = b->pid();
  ASSERT_EQ(entries_named("org.chromium."), 1u);
  // A browser that begins to shut down first removes the profile's links to its singleton
  // directory, then the directory; killed in between, only the directory is left.
  for (const char* link : {"SingletonSocket", "SingletonCookie", "SingletonLock"}) {
    std::error_code ec;
    fs::remove(*b->user_data_dir() / link, ec);
  }
  ::kill(-pid, SIGKILL);
  rt.run(b->close());
  EXPECT_TRUE(group_gone(pid));
  EXPECT_FALSE(fs::exists(*b->user_data_dir()));
  EXPECT_EQ(entries_named("org.chromium."), 0u);
}

TEST_F(BrowserTest, ReleasedWithoutCloseEndsTheBrowser) {
  auto b = launch();
  ASSERT_TRUE(b);
  pid_t pid = b->pid();
  auto dir = *b->user_data_dir();
  ASSERT_TRUE(rt.run(b->new_page(std::nullopt)));
  b.reset();
  EXPECT_TRUE(group_gone(pid));
  // The process is reaped, its profile and singleton directory removed, in the background.
  EXPECT_TRUE(soon([&] { return reaped_yet(pid) && !fs::exists(dir) && entries_named("org.chromium.") == 0; }));
}

class PoolTest : public BrowserTest {
 protected:
  std::shared_ptr<BrowserPool> make_pool(std::size_t max, std::optional<std::chrono::milliseconds> idle = std::nullopt,
                                         std::chrono::milliseconds tick = std::chrono::milliseconds(60000)) {
    PoolConfig config;
    config.max_browsers = max;
    config.idle_timeout = idle;
    config.reaper_interval = tick;
    config.launch_timeout = kLaunchLimit;
    return BrowserPool::create(rt.executor(), config);
  }
};

TEST_F(PoolTest, LimitHoldsUnderConcurrentCreation) {
  auto pool = make_pool(2);
  std::vector<std::future<Result<std::string>>> futures;
  for (int i = 0; i < 4; ++i) futures.push_back(std::async(std::launch::async, [&] { return rt.run(pool->create_browser()); }));
  int ok = 0, refused = 0;
  for (auto& f : futures) {
    auto r = f.get();
    if (r) ++ok;
    else {
      ++refused;
      EXPECT_EQ(r.error().to_string(), "Pool error: Maximum browser limit (2) reached");
    }
  }
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(pool->browser_count(), 2u);

  auto ids = pool->list_browsers();
  rt.run(pool->destroy_browser(ids[0]));
  rt.run(pool->destroy_browser(ids[0]));  // twice: still fine
  rt.run(pool->destroy_browser("unknown"));
  EXPECT_EQ(pool->browser_count(), 1u);
  auto again = rt.run(pool->create_browser());
  EXPECT_TRUE(again);
  rt.run(pool->destroy_all());
  EXPECT_EQ(pool->browser_count(), 0u);
}

TEST_F(PoolTest, LookupRefreshesIdleTimeAndReaperTakesIdleBrowsers) {
  auto pool = make_pool(5, std::chrono::milliseconds(5000), std::chrono::milliseconds(200));
  // The idle one first, its pid read at once: a slow second launch may let the reaper take it
  // before the test looks again. The kept one is looked up from the moment it exists.
  auto idle = rt.run(pool->create_browser());
  ASSERT_TRUE(idle) << idle.error().to_string();
  auto idle_instance = pool->get_browser(*idle);
  ASSERT_TRUE(idle_instance);
  pid_t idle_pid = idle_instance->pid();
  idle_instance.reset();
  auto kept = rt.run(pool->create_browser());
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_FALSE(pool->get_browser("unknown"));

  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end && pool->browser_count() > 1) {
    ASSERT_TRUE(pool->get_browser(*kept));  // keeps this one fresh
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(pool->list_browsers(), std::vector<std::string>{*kept});
  EXPECT_TRUE(group_gone(idle_pid));
  rt.run(pool->destroy_all());
}

TEST_F(PoolTest, ConcurrentCreationsTakeTurnsAndEachLaunchLimitStartsWithItsProcess) {
  // How long a browser takes to start on this machine now: the figures below are drawn from it.
  const auto started = std::chrono::steady_clock::now();
  auto baseline = launch();
  ASSERT_TRUE(baseline);
  const auto start_time = std::chrono::steady_clock::now() - started;
  rt.run(baseline->close());
  baseline.reset();

  // A machine that does one launch's work at a time: every browser start first holds a shared
  // lock for `hold`, and the launch limit is twice that. Taking turns, each launch needs `hold`
  // and its browser's start, which `hold` covers three times over; launched all at once, the
  // second would already spend its whole limit queueing, and the third more.
  const auto hold = std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(5), 3 * start_time);
  const double hold_seconds = std::chrono::duration<double>(hold).count();
  BrowserOptions contended;
  contended.chrome_path = write_script(tmp.path(), "contended-chromium",
                                       "flock \"$TMPDIR/machine.lock\" sleep " + std::to_string(hold_seconds) +
                                           "\nexec /usr/bin/chromium \"$@\"\n");
  PoolConfig config;
  config.default_options = contended;
  config.max_browsers = 3;
  config.launch_concurrency = 1;
  config.launch_timeout = 2 * hold;
  auto pool = BrowserPool::create(rt.executor(), config);

  // Twice the limit at once: exactly the limit succeeds, the rest is refused up front.
  std::vector<std::future<Result<std::string>>> futures;
  for (int i = 0; i < 6; ++i) futures.push_back(std::async(std::launch::async, [&] { return rt.run(pool->create_browser()); }));
  int ok = 0, refused = 0;
  for (auto& f : futures) {
    auto r = f.get();
    if (r) {
      ++ok;
    } else if (r.error().to_string() == "Pool error: Maximum browser limit (3) reached") {
      ++refused;
    } else {
      ADD_FAILURE() << r.error().to_string();
    }
  }
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(pool->browser_count(), 3u);
  rt.run(pool->destroy_all());
  EXPECT_EQ(entries_named("brovik-"), 0u);
  EXPECT_GE(default_launch_concurrency(), 1u);
}

// For each launch in the log, in order of start, how many launches were between their "+" and
// "-" lines (itself included) when it wrote its "+".
std::vector<int> running_at_each_start(const fs::path& log) {
  std::ifstream in(log);
  std::vector<int> at_start;
  int running = 0;
  for (std::string line; std::getline(in, line);) {
    if (line == "+") at_start.push_back(++running);
    if (line == "-") --running;
  }
  return at_start;
}

TEST_F(PoolTest, LaunchesAtOnceFallWhileLaunchesAreSlowAndRiseWhenFast) {
  // Every launch writes "+" and "-" to a log around a pause read from a file, then starts the
  // browser. With a launch limit of 32 s, a launch is slow past 8 s and fast under 4 s.
  const fs::path log = tmp.path() / "launches.log";
  auto set_pause = [&](const char* seconds) { std::ofstream(tmp.path() / "pause") << seconds; };
  PoolConfig config;
  config.default_options.chrome_path = write_script(tmp.path(), "paced-chromium",
                                                    "echo + >> \"$TMPDIR/launches.log\"\n"
                                                    "sleep \"$(cat \"$TMPDIR/pause\")\"\n"
                                                    "echo - >> \"$TMPDIR/launches.log\"\n"
                                                    "exec /usr/bin/chromium \"$@\"\n");
  config.max_browsers = 4;
  config.launch_concurrency = 2;
  config.launch_timeout = std::chrono::seconds(32);
  auto pool = BrowserPool::create(rt.executor(), config);
  EXPECT_EQ(pool->launch_allowance(), 2u);
  auto create_at_once = [&](int n) {
    std::vector<std::future<Result<std::string>>> futures;
    for (int i = 0; i < n; ++i) futures.push_back(std::async(std::launch::async, [&] { return rt.run(pool->create_browser()); }));
    for (auto& f : futures) {
      auto r = f.get();
      EXPECT_TRUE(r) << r.error().to_string();  // none runs out of time
    }
  };

  // Slow launches: the first two run together; being slow, the other two run one at a time.
  set_pause("9");
  create_at_once(4);
  EXPECT_EQ(running_at_each_start(log), (std::vector<int>{1, 2, 1, 1}));
  EXPECT_EQ(pool->launch_allowance(), 1u);
  rt.run(pool->destroy_all());

  // Fast launches raise the allowance again. A launch can be slow on a busy machine: a few tries.
  set_pause("0");
  for (int i = 0; i < 10 && pool->launch_allowance() < 2; ++i) {
    auto id = rt.run(pool->create_browser());
    ASSERT_TRUE(id) << id.error().to_string();
    rt.run(pool->destroy_browser(*id));
  }
  EXPECT_EQ(pool->launch_allowance(), 2u);
  // Two at once run together again (each pauses long enough for the other to start).
  fs::remove(log);
  set_pause("3");
  create_at_once(2);
  EXPECT_EQ(running_at_each_start(log), (std::vector<int>{1, 2}));
  rt.run(pool->destroy_all());
  EXPECT_EQ(entries_named("brovik-"), 0u);
}

TEST_F(PoolTest, DestroyAllClosesEverythingAndShutdownRefusesNewBrowsers) {
  auto pool = make_pool(5);
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    auto id = rt.run(pool->create_browser());
    ASSERT_TRUE(id);
    pids.push_back(pool->get_browser(*id)->pid());
  }
  pool->begin_shutdown();
  auto refused = rt.run(pool->create_browser());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Pool);
  rt.run(pool->destroy_all(std::chrono::seconds(30)));
  EXPECT_EQ(pool->browser_count(), 0u);
  for (pid_t pid : pids) EXPECT_TRUE(reaped_yet(pid));
  for (pid_t pid : pids) EXPECT_TRUE(group_gone(pid));
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) left += e.path().filename().string().rfind("brovik-", 0) == 0;
  EXPECT_EQ(left, 0u);
}

TEST_F(PoolTest, DestroyAllKillsWhatOutlivesTheLimit) {
  BrowserInstance::set_close_limits_for_testing({std::chrono::milliseconds(2000), std::chrono::milliseconds(10000),
                                                 std::chrono::milliseconds(3000)});
  auto pool = make_pool(5);
  auto id = rt.run(pool->create_browser());
  ASSERT_TRUE(id);
  auto instance = pool->get_browser(*id);
  pid_t pid = instance->pid();
  ASSERT_TRUE(rt.run(instance->new_page(std::nullopt)));
  instance.reset();
  ::kill(pid, SIGSTOP);  // its close would take its full graceful limit
  rt.run(pool->destroy_all(std::chrono::milliseconds(300)));
  EXPECT_TRUE(group_gone(pid));
}

TEST_F(PoolTest, ReleasingThePoolClosesItsBrowsers) {
  auto pool = make_pool(5);
  auto id = rt.run(pool->create_browser());
  ASSERT_TRUE(id);
  pid_t pid = pool->get_browser(*id)->pid();
  pool.reset();
  EXPECT_TRUE(group_gone(pid));
}

}  // namespace
