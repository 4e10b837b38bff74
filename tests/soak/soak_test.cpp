// Soak and fault tests of the built service with real Chromium, black-box over loopback: many
// browser lives, the browser limit, browsers and the service killed or stopped, and clients that
// trickle, flood or never read. Each test prints its figures as "[soak] ..." lines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dalu::test::Connection;
using dalu::test::Endpoint;
using dalu::test::Service;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void say(const char* format, auto... args) {
  std::string line = "[soak] " + std::string(format) + "\n";
  std::printf(line.c_str(), args...);
  std::fflush(stdout);
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ---- JSON-RPC over the harness's HTTP client ----

struct Reply {
  json body;  // null when no answer came
  double seconds = 0;
  bool ok() const { return body.is_object() && body.contains("result"); }
  std::string error() const {
    if (!body.is_object()) return "(no answer)";
    if (!body.contains("error")) return "";
    return body["error"].value("message", std::string("(no message)"));
  }
  std::string text(const char* member) const { return ok() ? body["result"].value(member, std::string()) : ""; }
};

// The default wait covers a creation that waits its turn behind fifty launches on a slow machine.
Reply rpc(const Endpoint& ep, const std::string& method, json params = json::object(),
          std::chrono::milliseconds wait = 600s) {
  static std::atomic<int> next_id{1};
  json request{{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", method}, {"params", std::move(params)}};
  auto start = Clock::now();
  Connection c(ep, wait);
  dalu::test::HttpResponse r;
  if (c.connected() && c.send(dalu::test::build_request("POST", "/rpc", {{"Content-Type", "application/json"}}, request.dump())))
    r = c.read_response();
  Reply reply;
  reply.seconds = seconds_since(start);
  if (r.status == 200) reply.body = json::parse(r.body, nullptr, false);
  return reply;
}

// The lean browser of the cycles: headless, small, no page. A launch that ran past the service's
// launch limit (a machine busy with more than this test) gave its place back and is made again.
Reply create_browser(const Endpoint& ep) {
  Reply r;
  for (int tries = 0; tries < 3; ++tries) {
    r = rpc(ep, "browser_create", {{"headless", true}, {"viewport_width", 800}, {"viewport_height", 600}});
    if (r.error().find("Browser launch timed out") == std::string::npos) break;
  }
  return r;
}

bool destroy_browser(const Endpoint& ep, const std::string& id) { return rpc(ep, "browser_destroy", {{"browser_id", id}}).ok(); }

bool healthy(const Endpoint& ep) {
  auto r = dalu::test::http_request(ep, "GET", "/health");
  return r.status == 200;
}

// Runs `n` calls of `call(i)` at once, each on its own thread; their results in order.
template <class F>
auto all_at_once(int n, F call) {
  std::vector<decltype(call(0))> results(static_cast<std::size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = call(i); });
  for (auto& t : threads) t.join();
  return results;
}

// ---- processes ----

struct Proc {
  pid_t pid = 0, ppid = 0, pgid = 0;
  char state = '?';
  unsigned long long start = 0;  // start time in clock ticks since boot: tells a reused pid apart
};

std::optional<Proc> read_proc(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  Proc p;
  p.pid = pid;
  rest >> p.state >> p.ppid >> p.pgid;
  std::string skip;
  for (int field = 6; field < 22; ++field) rest >> skip;  // up to field 22, the start time
  rest >> p.start;
  return p;
}

std::vector<Proc> all_processes() {
  std::vector<Proc> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = read_proc(std::stoi(name)); p && p->state != 'Z' && p->state != 'X') out.push_back(*p);
  }
  return out;
}

std::vector<Proc> descendants(pid_t root) {
  auto procs = all_processes();
  std::set<pid_t> inside{root};
  std::vector<Proc> out;
  // Parents come before children in pid order only mostly: repeat until nothing is added.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : procs)
      if (!inside.count(p.pid) && inside.count(p.ppid)) {
        inside.insert(p.pid);
        out.push_back(p);
        grew = true;
      }
  }
  return out;
}

std::string cmdline(pid_t pid) {
  auto s = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

// Every Chromium process a service ever had, as seen by `sample`; `alive` names those still
// running (same pid and start time), wherever they went after their parent died.
class Tracker {
 public:
  explicit Tracker(pid_t service) : service_(service) {}
  void sample() {
    for (const auto& p : descendants(service_)) seen_.emplace(p.pid, p.start);
  }
  std::size_t seen() const { return seen_.size(); }
  std::vector<pid_t> alive() const {
    std::vector<pid_t> out;
    for (const auto& [pid, start] : seen_)
      if (auto p = read_proc(pid); p && p->start == start && p->state != 'Z' && p->state != 'X') out.push_back(pid);
    return out;
  }

 private:
  pid_t service_;
  std::set<std::pair<pid_t, unsigned long long>> seen_;
};

// The browser process of browser `id` (its profile directory is named after it).
pid_t browser_pid(pid_t service, const std::string& id) {
  for (const auto& p : descendants(service))
    if (p.ppid == service && cmdline(p.pid).find("brovik-" + id) != std::string::npos) return p.pid;
  return 0;
}

// Processes whose command line or environment names `root` (the world of a service: its
// browsers' profiles and TMPDIR are inside it).
std::vector<pid_t> processes_mentioning(const std::string& root) {
  std::vector<pid_t> out;
  for (const auto& p : all_processes()) {
    if (p.pid == ::getpid()) continue;
    std::string dir = "/proc/" + std::to_string(p.pid);
    if (slurp(dir + "/cmdline").find(root) != std::string::npos || slurp(dir + "/environ").find(root) != std::string::npos)
      out.push_back(p.pid);
  }
  return out;
}

// ---- what a service leaves behind ----

std::vector<std::string> leftover_entries(const fs::path& tmp) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp, ec)) {
    auto name = e.path().filename().string();
    if (name.rfind("brovik-", 0) == 0 || name.rfind("org.chromium.", 0) == 0) out.push_back(name);
  }
  return out;
}

struct Leftovers {
  std::vector<pid_t> processes;
  std::vector<std::string> entries;
  bool empty() const { return processes.empty() && entries.empty(); }
  std::string describe() const {
    std::string s = std::to_string(processes.size()) + " processes, " + std::to_string(entries.size()) + " entries";
    for (auto pid : processes) s += "\n  " + std::to_string(pid) + ": " + cmdline(pid);
    for (const auto& e : entries) s += "\n  " + e;
    return s;
  }
};

Leftovers leftovers(Service& svc, const Tracker& tracker) {
  Leftovers l;
  std::set<pid_t> procs;
  if (svc.running())
    for (const auto& p : descendants(svc.pid())) procs.insert(p.pid);
  for (auto pid : tracker.alive()) procs.insert(pid);
  for (auto pid : processes_mentioning(svc.world().root.string()))
    if (pid != svc.pid()) procs.insert(pid);
  l.processes.assign(procs.begin(), procs.end());
  l.entries = leftover_entries(svc.world().tmp);
  return l;
}

// Waits up to `limit` for nothing to be left; what is left then.
Leftovers wait_clean(Service& svc, const Tracker& tracker, std::chrono::milliseconds limit = 5s) {
  auto end = Clock::now() + limit;
  for (;;) {
    auto l = leftovers(svc, tracker);
    if (l.empty() || Clock::now() >= end) return l;
    std::this_thread::sleep_for(50ms);
  }
}

// ---- the service's own resources ----

struct Usage {
  std::size_t fds = 0, threads = 0;
  double rss_mib = 0;
};

std::size_t count_entries(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

double rss_mib(pid_t pid) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

Usage usage(pid_t pid) {
  fs::path proc = "/proc/" + std::to_string(pid);
  return {count_entries(proc / "fd"), count_entries(proc / "task"), rss_mib(pid)};
}

// Samples the service's resident memory every few milliseconds while it lives; the peak.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid) : peak_(rss_mib(pid)), thread_([this, pid] {
      while (!stop_) {
        double now = rss_mib(pid);
        double seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(5ms);
      }
    }) {}
  ~RssWatch() { finish(); }
  double finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

// Each test has a service of its own, and watches the Chromium processes it starts.
class Fresh : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = Service::start();
    ASSERT_TRUE(svc->running()) << svc->err();
    ep = svc->unix_socket();
    tracker = Tracker(svc->pid());
  }
  // Nothing of the browsers is left, and the service ends in order.
  void expect_clean_stop() {
    auto left = wait_clean(*svc, tracker);
    EXPECT_TRUE(left.empty()) << left.describe();
    EXPECT_EQ(svc->stop(SIGTERM), 0);
  }

  std::unique_ptr<Service> svc;
  Endpoint ep;
  Tracker tracker{0};
};

class Soak : public Fresh {};
class Faults : public Fresh {};
class Hostile : public Fresh {};

// ---- many browser lives ----

// Margins for the service's own resources after its browsers are gone, against the figures
// after one warm-up browser (the first launch sets up what lasts: the launch pool's state, log
// writers): a descriptor or thread more is allowed for a wake-up of the event loop in flight, and
// memory for the allocator's free pages that it keeps.
constexpr std::size_t kFdMargin = 2, kThreadMargin = 1;
constexpr double kRssMarginMib = 8;

TEST_F(Soak, SequentialAndConcurrentBrowserLivesLeaveNothingBehind) {

  {  // warm-up
    auto r = create_browser(ep);
    ASSERT_TRUE(r.ok()) << r.body.dump();
    ASSERT_TRUE(destroy_browser(ep, r.text("browser_id")));
    ASSERT_TRUE(wait_clean(*svc, tracker).empty());
  }
  const Usage before = usage(svc->pid());

  constexpr int kCycles = 200;
  auto started = Clock::now();
  double slowest_create = 0, slowest_destroy = 0;
  int failures = 0;
  for (int i = 0; i < kCycles; ++i) {
    auto created = create_browser(ep);
    if (!created.ok()) {
      ADD_FAILURE() << "cycle " << i << ": " << created.body.dump();
      if (++failures > 3) break;
      continue;
    }
    tracker.sample();
    auto destroy_start = Clock::now();
    EXPECT_TRUE(destroy_browser(ep, created.text("browser_id"))) << "cycle " << i;
    slowest_create = std::max(slowest_create, created.seconds);
    slowest_destroy = std::max(slowest_destroy, seconds_since(destroy_start));
    if ((i + 1) % 50 == 0 && i + 1 < kCycles) say("%d cycles in %.1f s", i + 1, seconds_since(started));
  }
  const double sequential = seconds_since(started);
  auto left = wait_clean(*svc, tracker);
  EXPECT_TRUE(left.empty()) << left.describe();
  const Usage after_sequential = usage(svc->pid());
  say("%d sequential cycles in %.1f s (slowest create %.2f s, destroy %.2f s); %zu chromium processes seen",
      kCycles, sequential, slowest_create, slowest_destroy, tracker.seen());

  constexpr int kConcurrent = 30;
  started = Clock::now();
  auto created = all_at_once(kConcurrent, [&](int) { return create_browser(ep); });
  const double creating = seconds_since(started);
  tracker.sample();
  std::vector<std::string> ids;
  for (const auto& r : created) {
    EXPECT_TRUE(r.ok()) << r.body.dump();
    if (r.ok()) ids.push_back(r.text("browser_id"));
  }
  EXPECT_EQ(rpc(ep, "browser_list").body["result"].value("count", -1), static_cast<int>(ids.size()));
  auto during = usage(svc->pid());
  started = Clock::now();
  auto destroyed = all_at_once(static_cast<int>(ids.size()), [&](int i) { return destroy_browser(ep, ids[static_cast<std::size_t>(i)]); });
  const double destroying = seconds_since(started);
  for (bool ok : destroyed) EXPECT_TRUE(ok);
  left = wait_clean(*svc, tracker);
  EXPECT_TRUE(left.empty()) << left.describe();
  say("%d concurrent creations in %.1f s, destroyed in %.1f s; with them open: fds %zu, threads %zu, rss %.1f MiB",
      kConcurrent, creating, destroying, during.fds, during.threads, during.rss_mib);

  // The closes of the last browsers may still be releasing their last buffers.
  Usage after = usage(svc->pid());
  for (int i = 0; i < 40 && (after.fds > before.fds + kFdMargin || after.threads > before.threads + kThreadMargin); ++i) {
    std::this_thread::sleep_for(50ms);
    after = usage(svc->pid());
  }
  say("fds %zu -> %zu -> %zu; threads %zu -> %zu -> %zu; rss %.1f -> %.1f -> %.1f MiB (start, after %d cycles, after "
      "%d concurrent)",
      before.fds, after_sequential.fds, after.fds, before.threads, after_sequential.threads, after.threads,
      before.rss_mib, after_sequential.rss_mib, after.rss_mib, kCycles, kConcurrent);
  EXPECT_LE(after.fds, before.fds + kFdMargin);
  EXPECT_LE(after.threads, before.threads + kThreadMargin);
  EXPECT_LE(after.rss_mib, before.rss_mib + kRssMarginMib);
  EXPECT_LE(after_sequential.fds, before.fds + kFdMargin);
  EXPECT_LE(after_sequential.rss_mib, before.rss_mib + kRssMarginMib);
  EXPECT_TRUE(healthy(svc->tcp()));
  EXPECT_EQ(svc->stop(SIGTERM), 0);
}

TEST_F(Soak, BrowserLimitHoldsUnderSixtyConcurrentCreations) {

  auto started = Clock::now();
  std::atomic<int> refused_at_ms{-1};
  auto results = all_at_once(60, [&](int) {
    auto r = create_browser(ep);
    if (!r.ok() && r.error().find("Maximum browser limit") != std::string::npos)
      refused_at_ms = std::max(refused_at_ms.load(), static_cast<int>(r.seconds * 1000));
    return r;
  });
  const double took = seconds_since(started);
  tracker.sample();
  std::vector<std::string> ids;
  int refused = 0, launch_timeouts = 0;
  double slowest = 0;
  for (const auto& r : results) {
    if (r.ok()) {
      ids.push_back(r.text("browser_id"));
      slowest = std::max(slowest, r.seconds);
    } else if (r.error().find("Browser launch timed out") != std::string::npos) {
      // A machine too slow for the launch limit (a full pool of browsers is heavy on two cores):
      // the place was reserved and is given back, so it does not change the limit.
      ++launch_timeouts;
    } else {
      EXPECT_EQ(r.error(), "Pool error: Maximum browser limit (50) reached") << r.body.dump();
      ++refused;
    }
  }
  // Places are reserved before any launch starts, so exactly the ten beyond the limit are refused
  // whatever the launches do.
  EXPECT_EQ(refused, 10);
  EXPECT_EQ(ids.size() + static_cast<std::size_t>(launch_timeouts), 50u);
  for (int tries = 0; ids.size() < 50 && tries < 3 * launch_timeouts; ++tries) {
    auto r = create_browser(ep);
    if (r.ok()) ids.push_back(r.text("browser_id"));
  }
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(rpc(ep, "browser_list").body["result"].value("count", -1), 50);
  auto over = create_browser(ep);
  EXPECT_FALSE(over.ok());
  if (!over.ok()) EXPECT_EQ(over.error(), "Pool error: Maximum browser limit (50) reached");
  else ids.push_back(over.text("browser_id"));
  if (launch_timeouts) say("%d launches passed the launch limit on this machine and were made again", launch_timeouts);
  auto full = usage(svc->pid());
  say("60 concurrent creations: %zu created, %d refused (last refusal after %d ms); all done in %.1f s, slowest "
      "%.1f s; with 50 open: fds %zu, threads %zu, rss %.1f MiB",
      ids.size(), refused, refused_at_ms.load(), took, slowest, full.fds, full.threads, full.rss_mib);

  started = Clock::now();
  all_at_once(static_cast<int>(ids.size()), [&](int i) { return destroy_browser(ep, ids[static_cast<std::size_t>(i)]); });
  auto left = wait_clean(*svc, tracker);
  say("50 browsers destroyed in %.1f s", seconds_since(started));
  EXPECT_TRUE(left.empty()) << left.describe();
  EXPECT_EQ(svc->stop(SIGTERM), 0);
}

// ---- faults ----

// A page call that never ends by itself: the promise never settles.
constexpr const char* kNeverSettles = "await new Promise(() => {})";

struct Open {
  std::string browser, page;
};

Open open_page(const Endpoint& ep) {
  auto b = create_browser(ep);
  EXPECT_TRUE(b.ok()) << b.body.dump();
  auto p = rpc(ep, "page_create", {{"browser_id", b.text("browser_id")}});
  EXPECT_TRUE(p.ok()) << p.body.dump();
  return {b.text("browser_id"), p.text("page_id")};
}

// Starts a call that waits in the page, brings about `fault` while it waits, and returns the
// call's reply; its `seconds` count from the fault.
Reply fault_during_call(const Endpoint& ep, const Open& o, const std::function<void()>& fault) {
  std::atomic<bool> answered{false};
  Reply waiting;
  std::thread caller([&] {
    waiting = rpc(ep, "js_evaluate_async", {{"browser_id", o.browser}, {"page_id", o.page}, {"expression", kNeverSettles}});
    answered = true;
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(answered) << "the call did not wait";
  auto fault_at = Clock::now();
  fault();
  caller.join();
  waiting.seconds = seconds_since(fault_at);
  return waiting;
}

TEST_F(Faults, BrowserKilledWhileIdleAndWhileACallWaits) {

  auto opened = all_at_once(2, [&](int) { return open_page(ep); });
  tracker.sample();
  const Open idle = opened[0], busy = opened[1];
  const pid_t idle_pid = browser_pid(svc->pid(), idle.browser), busy_pid = browser_pid(svc->pid(), busy.browser);
  ASSERT_GT(idle_pid, 0);
  ASSERT_GT(busy_pid, 0);

  // Idle: the next calls on it fail at once, and destroy cleans up.
  ::kill(idle_pid, SIGKILL);
  std::this_thread::sleep_for(200ms);
  auto eval = rpc(ep, "js_evaluate", {{"browser_id", idle.browser}, {"page_id", idle.page}, {"expression", "1+1"}});
  auto page = rpc(ep, "page_create", {{"browser_id", idle.browser}});
  EXPECT_FALSE(eval.ok()) << eval.body.dump();
  EXPECT_FALSE(page.ok()) << page.body.dump();
  EXPECT_FALSE(eval.error().empty());
  EXPECT_LT(eval.seconds, 2.0);
  EXPECT_LT(page.seconds, 2.0);
  EXPECT_TRUE(healthy(ep));
  auto destroy_start = Clock::now();
  EXPECT_TRUE(destroy_browser(ep, idle.browser));
  const double idle_destroy = seconds_since(destroy_start);
  say("browser killed while idle: evaluate failed in %.3f s (\"%s\"), page_create in %.3f s (\"%s\"); destroy took %.2f s",
      eval.seconds, eval.error().c_str(), page.seconds, page.error().c_str(), idle_destroy);

  // Busy: a call waiting in its page ends with an error soon after the kill.
  Reply waiting = fault_during_call(ep, busy, [&] { ::kill(busy_pid, SIGKILL); });
  const double after_kill = waiting.seconds;
  EXPECT_FALSE(waiting.ok()) << waiting.body.dump();
  EXPECT_FALSE(waiting.error().empty());
  EXPECT_LT(after_kill, 3.0);
  EXPECT_TRUE(healthy(ep));
  destroy_start = Clock::now();
  EXPECT_TRUE(destroy_browser(ep, busy.browser));
  say("browser killed during a call: the call failed %.3f s after the kill (\"%s\"); destroy took %.2f s", after_kill,
      waiting.error().c_str(), seconds_since(destroy_start));

  auto left = wait_clean(*svc, tracker);
  EXPECT_TRUE(left.empty()) << left.describe();
  EXPECT_EQ(rpc(ep, "browser_list").body["result"].value("count", -1), 0);
  EXPECT_EQ(svc->stop(SIGTERM), 0);
}

TEST_F(Faults, RendererKilledMidCall) {
  const Open o = open_page(ep);
  tracker.sample();
  const pid_t main_pid = browser_pid(svc->pid(), o.browser);
  ASSERT_GT(main_pid, 0);

  std::vector<pid_t> renderers;
  Reply waiting = fault_during_call(ep, o, [&] {
    // Every renderer of this browser: the page's is among them.
    for (const auto& p : descendants(main_pid))
      if (cmdline(p.pid).find("--type=renderer") != std::string::npos) renderers.push_back(p.pid);
    for (auto pid : renderers) ::kill(pid, SIGKILL);
  });
  const double after_kill = waiting.seconds;
  ASSERT_FALSE(renderers.empty());
  EXPECT_FALSE(waiting.ok()) << waiting.body.dump();
  EXPECT_LT(after_kill, 3.0);
  say("%zu renderers killed during a call: the call failed %.3f s after the kill (\"%s\")", renderers.size(), after_kill,
      waiting.error().c_str());

  // The browser itself lives on: the crashed page comes back with a navigation, and a new page
  // works too; destroy cleans up.
  EXPECT_TRUE(healthy(ep));
  auto nav = rpc(ep, "page_navigate", {{"browser_id", o.browser}, {"page_id", o.page}, {"url", "about:blank"}});
  EXPECT_TRUE(nav.ok()) << nav.body.dump();
  auto eval = rpc(ep, "js_evaluate", {{"browser_id", o.browser}, {"page_id", o.page}, {"expression", "6*7"}});
  EXPECT_EQ(eval.ok() ? eval.body["result"].value("result", std::string()) : eval.body.dump(), "42");
  auto again = rpc(ep, "page_create", {{"browser_id", o.browser}});
  EXPECT_TRUE(again.ok()) << again.body.dump();
  eval = rpc(ep, "js_evaluate", {{"browser_id", o.browser}, {"page_id", again.text("page_id")}, {"expression", "6*7"}});
  EXPECT_TRUE(eval.ok()) << eval.body.dump();
  tracker.sample();
  auto destroy_start = Clock::now();
  EXPECT_TRUE(destroy_browser(ep, o.browser));
  say("destroy after the renderer crash took %.2f s", seconds_since(destroy_start));
  expect_clean_stop();
}

TEST_F(Faults, StoppedBrowserIsDestroyedWithinTheStagedClose) {
  auto b = create_browser(ep);
  ASSERT_TRUE(b.ok()) << b.body.dump();
  tracker.sample();
  const pid_t pid = browser_pid(svc->pid(), b.text("browser_id"));
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGSTOP);

  // Other clients are served meanwhile.
  std::atomic<bool> done{false};
  double health_seconds = 0;
  std::thread destroyer([&] {
    auto start = Clock::now();
    EXPECT_TRUE(destroy_browser(ep, b.text("browser_id")));
    health_seconds = seconds_since(start);
    done = true;
  });
  std::this_thread::sleep_for(1s);
  auto h = Clock::now();
  EXPECT_TRUE(healthy(svc->tcp()));
  const double health = seconds_since(h);
  destroyer.join();
  // No pages: the graceful close (10 s) runs out, then the kill and its wait.
  say("stopped browser destroyed in %.2f s (graceful close limit 10 s); health meanwhile in %.3f s", health_seconds,
      health);
  EXPECT_LT(health, 1.0);
  EXPECT_GE(health_seconds, 9.0);
  EXPECT_LT(health_seconds, 15.0);
  expect_clean_stop();
}

TEST_F(Faults, TerminatedServiceWithTwentyBrowsersLeavesNothing) {
  auto created = all_at_once(20, [&](int) { return create_browser(ep); });
  for (const auto& r : created) EXPECT_TRUE(r.ok()) << r.body.dump();
  tracker.sample();
  EXPECT_EQ(leftover_entries(svc->world().tmp).size() >= 20, true);
  auto started = Clock::now();
  EXPECT_EQ(svc->stop(SIGTERM, 45s), 0);
  const double took = seconds_since(started);
  auto left = wait_clean(*svc, tracker);
  say("SIGTERM with 20 browsers (%zu chromium processes): exit in %.2f s", tracker.seen(), took);
  EXPECT_TRUE(left.empty()) << left.describe();
}

TEST_F(Faults, KilledServiceTakesItsBrowsersAlongAndTheNextStartSweeps) {
  auto created = all_at_once(10, [&](int) { return create_browser(ep); });
  for (const auto& r : created) EXPECT_TRUE(r.ok()) << r.body.dump();
  tracker.sample();
  const std::size_t processes = tracker.alive().size();

  auto killed_at = Clock::now();
  EXPECT_EQ(svc->stop(SIGKILL), 128 + SIGKILL);
  // The browsers see their pipes close and end, with their helpers.
  while (!tracker.alive().empty() && seconds_since(killed_at) < 5) std::this_thread::sleep_for(20ms);
  const double gone = seconds_since(killed_at);
  std::vector<pid_t> remaining = tracker.alive();
  say("SIGKILL with 10 browsers: %zu chromium processes, %zu left after %.2f s", processes, remaining.size(), gone);
  EXPECT_TRUE(remaining.empty());
  EXPECT_LT(gone, 5.0);
  for (auto pid : remaining) ::kill(pid, SIGKILL);  // not to outlive the test
  const auto entries = leftover_entries(svc->world().tmp);
  EXPECT_FALSE(entries.empty());  // the killed service had no chance to remove its profiles

  // A new service with the same temporary directory sweeps them at its start.
  auto next = Service::start({.env = {{"TMPDIR", svc->world().tmp.string()}}});
  ASSERT_TRUE(next->running()) << next->err();
  auto left = leftover_entries(svc->world().tmp);
  say("%zu entries left by the killed service, %zu after the next start", entries.size(), left.size());
  EXPECT_TRUE(left.empty()) << left.size() << " left, first " << left.front();
  EXPECT_EQ(next->stop(SIGTERM), 0);
  EXPECT_TRUE(processes_mentioning(svc->world().root.string()).empty());
}

// ---- hostile clients ----

TEST_F(Hostile, TricklingHeadsDoNotHoldUpOthersAndAreCutAtTheHeadLimit) {
  constexpr int kSlow = 200;
  const std::string head = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::vector<int> fds;
  auto opened = Clock::now();
  for (int i = 0; i < kSlow; ++i) {
    int fd = dalu::test::connect_endpoint(svc->tcp());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  std::vector<double> closed_after(kSlow, -1);
  std::vector<bool> answered(kSlow, false);
  double new_client = -1;
  std::size_t sent = 0;
  int open = kSlow;
  auto next_byte = opened;
  while (open > 0 && seconds_since(opened) < 16) {
    if (Clock::now() >= next_byte && sent < head.size()) {
      for (int i = 0; i < kSlow; ++i)
        if (closed_after[static_cast<std::size_t>(i)] < 0) ::send(fds[static_cast<std::size_t>(i)], &head[sent], 1, MSG_NOSIGNAL);
      ++sent;
      next_byte += 1s;
    }
    if (new_client < 0 && seconds_since(opened) > 3) {
      auto t = Clock::now();
      EXPECT_TRUE(healthy(svc->tcp()));
      new_client = seconds_since(t);
    }
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    ::poll(polls.data(), polls.size(), 20);
    for (int i = 0; i < kSlow; ++i) {
      auto& p = polls[static_cast<std::size_t>(i)];
      if (closed_after[static_cast<std::size_t>(i)] >= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[512];
      ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        answered[static_cast<std::size_t>(i)] = true;
      } else if (n == 0 || errno != EAGAIN) {
        closed_after[static_cast<std::size_t>(i)] = seconds_since(opened);
        --open;
      }
    }
  }
  for (int fd : fds) ::close(fd);
  auto [first, last] = std::minmax_element(closed_after.begin(), closed_after.end());
  say("%d trickling connections: a new client answered in %.3f s; they were closed after %.2f..%.2f s (head limit "
      "10 s), %d still open at 16 s",
      kSlow, new_client, *first, *last, open);
  EXPECT_EQ(open, 0);
  EXPECT_GE(*first, 9.5);
  EXPECT_LE(*last, 13.0);
  EXPECT_GE(new_client, 0);
  EXPECT_LT(new_client, 1.0);
  EXPECT_EQ(std::count(answered.begin(), answered.end(), true), 0);
  EXPECT_TRUE(healthy(svc->unix_socket()));
  EXPECT_EQ(svc->stop(SIGTERM), 0);
}

// Sends a head and then body bytes as fast as the service takes them, reading what it answers,
// until the answer is complete and the service has closed, or it stops taking bytes for 5 s.
struct Flood {
  std::size_t sent = 0;
  std::string answer;
  bool closed = false;
  double seconds = 0;
};

Flood flood(const Endpoint& ep, const std::string& head, bool chunked, std::size_t total) {
  Flood f;
  int fd = dalu::test::connect_endpoint(ep);
  if (fd < 0) return f;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string piece(64 * 1024, 'x');
  if (chunked) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    piece = size + piece + "\r\n";
  }
  std::string pending = head;
  auto start = Clock::now();
  auto last_progress = start;
  bool writing = true;
  while (seconds_since(last_progress) < 5) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    ::poll(&p, 1, 100);
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        f.answer.append(buf, static_cast<std::size_t>(n));
        last_progress = Clock::now();
      } else if (n == 0 || errno != EAGAIN) {
        f.closed = true;
        break;
      }
    }
    if (writing && (p.revents & POLLOUT)) {
      if (pending.empty()) {
        if (f.sent >= total) {
          writing = false;
          continue;
        }
        pending = piece;
      }
      ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        f.sent += static_cast<std::size_t>(n);
        pending.erase(0, static_cast<std::size_t>(n));
        last_progress = Clock::now();
      } else if (errno != EAGAIN) {
        writing = false;  // the service closed its side; what it answered is still to be read
      }
    }
  }
  f.seconds = seconds_since(start);
  ::close(fd);
  return f;
}

TEST_F(Hostile, HundredMegabyteBodiesAreRefusedUnread) {
  constexpr std::size_t kBody = 100u << 20;
  const double rss_before = rss_mib(svc->pid());
  struct Case {
    const char* name;
    std::string head;
    bool chunked;
  };
  const std::string common = "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
  for (const auto& c : {Case{"Content-Length", common + "Content-Length: " + std::to_string(kBody) + "\r\n\r\n", false},
                        Case{"chunked", common + "Transfer-Encoding: chunked\r\n\r\n", true}}) {
    for (const auto& door : {svc->tcp(), svc->unix_socket()}) {
      SCOPED_TRACE(std::string(c.name) + (door.unix_socket ? " over the unix socket" : " over TCP"));
      RssWatch watch(svc->pid());
      Flood f = flood(door, c.head, c.chunked, kBody);
      const double peak = watch.finish();
      say("100 MB body with %s over %s: status line \"%s\", %.1f MB taken before the close, in %.2f s; service rss "
          "%.1f MiB, peak %.1f MiB",
          c.name, door.unix_socket ? "the unix socket" : "TCP", f.answer.substr(0, f.answer.find('\r')).c_str(),
          static_cast<double>(f.sent) / (1 << 20), f.seconds, rss_before, peak);
      EXPECT_EQ(f.answer.rfind("HTTP/1.1 413 ", 0), 0u) << f.answer;
      EXPECT_TRUE(f.closed);
      EXPECT_LT(f.sent, kBody / 4);
      EXPECT_LT(peak, rss_before + 24);
    }
  }
  EXPECT_TRUE(healthy(svc->tcp()));
  EXPECT_EQ(svc->stop(SIGTERM), 0);
}

TEST_F(Hostile, ClientThatNeverReadsCostsBoundedMemory) {
  const Open o = open_page(ep);
  tracker.sample();
  // Answers of a megabyte each, asked for a hundred times in one go and never read.
  constexpr int kRequests = 100;
  json call{{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "js_evaluate"},
            {"params", {{"browser_id", o.browser}, {"page_id", o.page}, {"expression", "'x'.repeat(1 << 20)"}}}};
  std::string pipelined;
  for (int i = 0; i < kRequests; ++i)
    pipelined += dalu::test::build_request("POST", "/rpc", {{"Content-Type", "application/json"}}, call.dump());

  for (const auto& client_ep : {svc->tcp(), svc->unix_socket()}) {
    SCOPED_TRACE(client_ep.unix_socket ? "unix socket" : "TCP");
    const double before = rss_mib(svc->pid());
    RssWatch watch(svc->pid());
    Connection silent(client_ep);
    ASSERT_TRUE(silent.connected());
    int fd = silent.fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t sent = 0;
    auto start = Clock::now();
    while (sent < pipelined.size() && seconds_since(start) < 4) {
      ssize_t n = ::send(fd, pipelined.data() + sent, pipelined.size() - sent, MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<std::size_t>(n);
      else
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(3s);
    // Meanwhile others are served, the same browser too.
    auto other = rpc(ep, "js_evaluate", {{"browser_id", o.browser}, {"page_id", o.page}, {"expression", "6*7"}});
    EXPECT_TRUE(other.ok()) << other.body.dump();
    const double peak = watch.finish();
    say("client that never reads (%s): %zu of %zu request bytes taken; service rss %.1f MiB, peak %.1f MiB, answer "
        "to another client in %.3f s",
        client_ep.unix_socket ? "unix socket" : "TCP", sent, pipelined.size(), before, peak, other.seconds);
    EXPECT_LT(peak, before + 40);
  }
  // The silent clients are gone: their connections end and the memory goes back.
  std::this_thread::sleep_for(500ms);
  say("after the silent clients left: service rss %.1f MiB", rss_mib(svc->pid()));
  EXPECT_TRUE(destroy_browser(ep, o.browser));
  expect_clean_stop();
}

}  // namespace
