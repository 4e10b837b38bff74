// Time from create_browser to a first page navigated to a local page, against a bare launch of
// the same binary to its first DevTools answer; and 10 concurrent creations against 10 sequential.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "../../tests/support/page_server.hpp"
#include "../../tests/support/runtime.hpp"
#include "browser/pool.hpp"
#include "cdp/browser.hpp"
#include "cdp/process.hpp"
#include "stats.hpp"

using namespace dalu;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed time in milliseconds as a double, taken on the steady clock so changes to the wall clock
// during a run do not skew it.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes the samples by value, so sorting leaves the caller's vector untouched. With an even count
// it returns the upper of the two middle values: for 4 samples, index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The browser with the switches our launches use; `in`/`out` get our ends of its pipe.
auto spawn_browser(const std::string& exe, const std::filesystem::path& dir, int& in, int& out) {
  // Only disable-gpu and no-default-browser-check are set, both without a value. The profile
  // directory comes from the caller, so each launch gets its own.
  cdp::LaunchConfig config;
  config.user_data_dir = dir;
  config.args = {{"disable-gpu", std::nullopt}, {"no-default-browser-check", std::nullopt}};
  // The callers read the browser's replies from `in` and write commands to `out`.
  return cdp::Process::spawn(exe, cdp::launch_arguments(config), in, out);
}

// Spawn the browser and block until Browser.getVersion answers.
double bare_launch(const std::string& exe, const std::filesystem::path& dir) {
  // The clock starts before the spawn, so the figure covers process start-up as well as the first
  // DevTools exchange.
  auto t = Clock::now();
  int in = -1, out = -1;
  auto p = spawn_browser(exe, dir, in, out);
  // Messages on this pipe are JSON ended by a NUL byte, so the terminator is appended here and the
  // reply is read until a NUL arrives.
  std::string msg = std::string(R"({"id":1,"method":"Browser.getVersion"})") + '\0';
  (void)!::write(out, msg.data(), msg.size());
  std::string buf;
  char c[4096];
  // Only the arrival of a NUL matters here, and the reply is never parsed. A read of zero or an
  // error also ends the wait, so a browser that exits still yields a time.
  while (buf.find('\0') == std::string::npos) {
    ssize_t n = ::read(in, c, sizeof c);
    if (n <= 0) break;
    buf.append(c, static_cast<std::size_t>(n));
  }
  double ms = ms_since(t);
  ::close(in);
  ::close(out);
  p->reset();
  // Teardown and removal of the profile come after the measurement, outside the timed span, and no
  // round leaves its profile behind.
  std::filesystem::remove_all(dir);
  return ms;
}

// The same work as create_browser + a first page navigated, spoken raw on the pipe: launch,
// first answer, attach to the startup tab, the page set-up commands, Page.navigate and its load.
double bare_first_page(const std::string& exe, const std::filesystem::path& dir, const std::string& url) {
  auto t = Clock::now();
  int in = -1, out = -1;
  auto p = spawn_browser(exe, dir, in, out);
  std::string buf;
  // Command ids start at 1 and grow by one per send, and replies are matched on this id.
  int next = 1;
  auto send = [&](const std::string& method, const nlohmann::json& params, const std::string& session) {
    nlohmann::json m = {{"id", next}, {"method", method}, {"params", params}};
    // Commands meant for the attached tab carry its flat session id, while browser-level commands
    // carry none.
    if (!session.empty()) m["sessionId"] = session;
    std::string text = m.dump() + '\0';
    (void)!::write(out, text.data(), text.size());
    return next++;
  };
  // Reads until `pred` accepts a message.
  auto until = [&](auto pred) {
    // Whole buffered messages are taken one at a time, and any the predicate rejects, events
    // included, are dropped. Only when no complete message is left does it read more. At end of
    // file or on a read error it returns a null json.
    for (;;) {
      auto nul = buf.find('\0');
      while (nul != std::string::npos) {
        // With exceptions off, malformed text parses to a discarded value instead of throwing, and
        // the is_object checks in the predicates reject it.
        auto m = nlohmann::json::parse(buf.substr(0, nul), nullptr, false);
        buf.erase(0, nul + 1);
        if (pred(m)) return m;
        nul = buf.find('\0');
      }
      char c[65536];
      ssize_t n = ::read(in, c, sizeof c);
      if (n <= 0) return nlohmann::json();
      buf.append(c, static_cast<std::size_t>(n));
    }
  };
  auto call = [&](const std::string& method, const nlohmann::json& params, const std::string& session = {}) {
    int id = send(method, params, session);
    return until([&](const nlohmann::json& m) { return m.is_object() && m.value("id", 0) == id; });
  };
  call("Browser.getVersion", nlohmann::json::object());
  std::string target;
  // If several page targets are listed, the last one wins. If none is listed, a blank tab is
  // created instead.
  for (const auto& ti : call("Target.getTargets", nlohmann::json::object())["result"]["targetInfos"])
    if (ti["type"] == "page") target = ti["targetId"];
  if (target.empty()) target = call("Target.createTarget", {{"url", "about:blank"}})["result"]["targetId"];
  // flatten true routes the tab's session over this same pipe, addressed by sessionId, which is
  // why send adds that field.
  std::string session = call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["result"]["sessionId"];
  // Page and lifecycle events are switched on before navigating, so the load lifecycle event
  // awaited below is sent at all.
  call("Page.enable", nlohmann::json::object(), session);
  call("Page.setLifecycleEventsEnabled", {{"enabled", true}}, session);
  call("Emulation.setDeviceMetricsOverride", {{"width", 1920}, {"height", 1080}, {"deviceScaleFactor", 1}, {"mobile", false}}, session);
  call("Emulation.setTouchEmulationEnabled", {{"enabled", false}}, session);
  // The loaderId from the navigate reply ties the awaited load event to this navigation, so a load
  // event from an earlier document is not taken for it.
  std::string loader = call("Page.navigate", {{"url", url}}, session)["result"].value("loaderId", "");
  until([&](const nlohmann::json& m) {
    return m.is_object() && m.value("method", "") == "Page.lifecycleEvent" && m["params"].value("name", "") == "load" &&
           m["params"].value("loaderId", "") == loader;
  });
  double ms = ms_since(t);
  ::close(in);
  ::close(out);
  p->reset();
  std::filesystem::remove_all(dir);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  // Seven rounds by default, and each figure printed below is the median over the rounds.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  // The directory is named by process id, and TMPDIR points child processes that honour it there,
  // so their temporary files are removed with it at the end.
  auto tmp = std::filesystem::temp_directory_path() / ("bench-create-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::string exe = "/usr/bin/chromium";

  testing::PageServer server;
  testing::Runtime rt(4);
  browser::PoolConfig config;
  // A limit of 50 leaves room for the ten browsers the creation rounds below hold at once.
  config.max_browsers = 50;
  auto pool = browser::BrowserPool::create(rt.executor(), config);

  std::vector<double> bare, bare_page, ours;
  // Each round measures in turn a bare launch, the raw first page and the pool's create_browser
  // plus new_page, each against its own profile.
  for (int i = 0; i < rounds; ++i) {
    bare.push_back(bare_launch(exe, tmp / ("bare-" + std::to_string(i))));
    bare_page.push_back(bare_first_page(exe, tmp / ("raw-" + std::to_string(i)), server.url("/")));
    auto t = Clock::now();
    auto id = rt.run(pool->create_browser());
    auto b = pool->get_browser(*id);
    auto page = rt.run(b->new_page(server.url("/")));
    // The span ends when new_page returns, so a failed page is still timed and is only reported on
    // stderr.
    ours.push_back(ms_since(t));
    if (!page) std::fprintf(stderr, "page failed: %s\n", page.error().to_string().c_str());
    b.reset();
    rt.run(pool->destroy_browser(*id));
  }
  double mb = median(bare), mo = median(ours);
  std::printf("launch to first answer (bare)            : median %7.1f ms over %d\n", mb, rounds);
  std::printf("create_browser + page navigated (ours)   : median %7.1f ms over %d\n", mo, rounds);
  // Overhead relative to the bare launch: medians of 400 ms (ours) and 360 ms (bare) give (400 /
  // 360 - 1) * 100 = +11.1 %.
  std::printf("overhead above the bare launch           : %+.1f %%   (goal: under 10 %%)\n", (mo / mb - 1) * 100);
  double mp = median(bare_page);
  std::printf("same first page spoken raw on the pipe   : median %7.1f ms; ours is %+.1f %% above it\n", mp,
              (mo / mp - 1) * 100);

  auto t = Clock::now();
  std::vector<std::string> ids;
  // Sequential: each creation is awaited before the next starts.
  for (int i = 0; i < 10; ++i) ids.push_back(*rt.run(pool->create_browser()));
  double sequential = ms_since(t);
  rt.run(pool->destroy_all());

  t = Clock::now();
  std::vector<std::future<browser::Result<std::string>>> futures;
  // Each std::async thread blocks in rt.run on its own create_browser, so up to ten creations are
  // in flight at once.
  for (int i = 0; i < 10; ++i) futures.push_back(std::async(std::launch::async, [&] { return rt.run(pool->create_browser()); }));
  int ok = 0;
  for (auto& f : futures) ok += f.get().ok();
  double concurrent = ms_since(t);
  rt.run(pool->destroy_all());
  std::printf("10 sequential creations                  : %7.1f ms\n", sequential);
  // Speed-up is sequential time over concurrent time: 8000 ms against 2000 ms prints 4.00x.
  std::printf("10 concurrent creations (%d ok)          : %7.1f ms   (%.2fx faster)\n", ok, concurrent,
              sequential / concurrent);
  pool.reset();
  std::filesystem::remove_all(tmp);
  return 0;
}
