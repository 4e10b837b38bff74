// Frames per second of the screenshot stream on the built service, against capture loops spoken
// raw on the pipe to Chromium launched the same way, on the same loopback page, in one run.
//
//   stream_bench [seconds=10] [streams=8] [width=1920] [height=1080] [rounds=2]
//
// Each round: one stream at fps=10 for the window, then one raw loop; `streams` streams at fps=10
// at once, each on a page of its own browser, then `streams` raw loops (one per page, each on a
// browser we launch ourselves the same way): Page.captureScreenshot paced at the same 10 a second
// with the same catch-up schedule. Rounds alternate so both sides meet the same machine load.
// Then the raw loops once as fast as they go. The service's CPU time is utime + stime of its own
// process (Chromium's is not in it), less what it spends idle over the same time. Last, the service's resident memory with one browser open.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../tests/service/harness.hpp"
#include "../../tests/support/page_server.hpp"
#include "cdp/browser.hpp"
#include "cdp/process.hpp"
#include "service_client.hpp"

using namespace dalu;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using bench::count_frames;
using bench::rpc;

namespace {

constexpr std::chrono::milliseconds kPeriod{100};  // fps=10

const char* kPage =
    "<!doctype html><html><head><title>frame</title><style>body{font:16px sans-serif;margin:24px}"
    "li:nth-child(odd){background:#eef}</style></head><body><h1>Stream bench</h1><ul>"
    "<li>alpha</li><li>beta</li><li>gamma</li><li>delta</li><li>epsilon</li><li>zeta</li></ul>"
    "<p>Some text to draw, with <b>bold</b> and <i>italic</i> parts and a <a href='#'>link</a>.</p>"
    "<div style='width:300px;height:200px;background:linear-gradient(#36c,#c63)'></div></body></html>";

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

std::atomic<std::size_t> g_stream_bytes{0};

// One page of a browser we launch ourselves, spoken to raw on its pipe.
class RawPage {
 public:
  RawPage(const std::filesystem::path& dir, const std::string& url, unsigned width, unsigned height) {
    cdp::LaunchConfig config;
    config.user_data_dir = dir;
    config.viewport = cdp::Viewport{width, height};
    config.args = {{"disable-gpu", std::nullopt}, {"no-default-browser-check", std::nullopt}};
    auto exe = cdp::detect_executable();
    auto spawned = cdp::Process::spawn(exe ? *exe : "/usr/bin/chromium", cdp::launch_arguments(config), in_, out_);
    if (!spawned) {
      std::fprintf(stderr, "raw launch failed: %s\n", spawned.error().c_str());
      std::exit(1);
    }
    process_ = std::move(*spawned);
    call("Browser.getVersion", json::object(), {});
    std::string target = json::parse(call("Target.createTarget", {{"url", "about:blank"}}, {}))["result"]["targetId"];
    session_ = json::parse(call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, {}))["result"]["sessionId"];
    call("Page.enable", json::object(), session_);
    call("Page.setLifecycleEventsEnabled", {{"enabled", true}}, session_);
    call("Emulation.setDeviceMetricsOverride",
         {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false},
          {"screenOrientation", {{"type", "landscapePrimary"}, {"angle", 90}}}}, session_);
    std::string loader = json::parse(call("Page.navigate", {{"url", url}}, session_))["result"].value("loaderId", "");
    for (;;) {
      auto m = json::parse(next_message(), nullptr, false);
      if (m.is_object() && m.value("method", "") == "Page.lifecycleEvent" && m["params"].value("name", "") == "load" &&
          m["params"].value("loaderId", "") == loader)
        break;
    }
  }
  ~RawPage() {
    ::close(in_);
    ::close(out_);
  }

  // One viewport capture; the answer is found by its id without parsing the image text.
  std::size_t capture() {
    return call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", false}}, session_).size();
  }

 private:
  std::string next_message() {
    for (;;) {
      auto nul = buf_.find('\0', scanned_);
      if (nul != std::string::npos) {
        std::string m = buf_.substr(0, nul);
        buf_.erase(0, nul + 1);
        scanned_ = 0;
        return m;
      }
      scanned_ = buf_.size();
      char chunk[1 << 16];
      ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n <= 0) {
        std::fprintf(stderr, "raw browser pipe closed\n");
        std::exit(1);
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::string call(const std::string& method, const json& params, const std::string& session) {
    int id = next_id_++;
    json m = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) m["sessionId"] = session;
    std::string text = m.dump() + '\0';
    (void)!::write(out_, text.data(), text.size());
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      std::string reply = next_message();
      if (reply.compare(0, prefix.size(), prefix) == 0) return reply;
    }
  }

  int in_ = -1, out_ = -1;
  std::unique_ptr<cdp::Process> process_;
  std::string buf_;
  std::size_t scanned_ = 0;
  std::string session_;
  int next_id_ = 1;
};

// Captures on `page` until `end`, paced by `period` (ticks due complete at once) or as fast as
// it goes when `period` is zero. Returns the number of captures.
int raw_loop(RawPage& page, Clock::time_point end, std::chrono::milliseconds period) {
  int frames = 0;
  auto due = Clock::now();
  while (Clock::now() < end) {
    if (period.count() > 0) {
      std::this_thread::sleep_until(due);
      due += period;
      if (Clock::now() >= end) break;
    }
    page.capture();
    ++frames;
  }
  return frames;
}

struct Figures {
  double mean = 0, min = 0;
};

Figures per_stream(const std::vector<int>& frames, double seconds) {
  Figures f;
  f.min = 1e9;
  for (int n : frames) {
    f.mean += n / seconds / static_cast<double>(frames.size());
    f.min = std::min(f.min, n / seconds);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int streams = argc > 2 ? std::atoi(argv[2]) : 8;
  const unsigned width = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1920;
  const unsigned height = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 1080;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 2;
  const auto window = std::chrono::milliseconds(seconds * 1000);
  const double measured = static_cast<double>(seconds * rounds);

  testing::PageServer server;
  server.set("/frame", kPage);
  const std::string url = server.url("/frame");
  auto svc = test::Service::start();
  if (!svc || !svc->running()) {
    std::fprintf(stderr, "service did not start\n");
    return 1;
  }
  const pid_t pid = svc->pid();
  auto target = [](const json& page) {
    return "/api/sessions/" + page["browser_id"].get<std::string>() + "/pages/" + page["page_id"].get<std::string>() +
           "/stream?fps=10";
  };

  // The same page in `streams` browsers of the service and in `streams` browsers of our own.
  std::vector<json> pages;
  for (int i = 0; i < streams; ++i) {
    std::string browser_id =
        rpc(*svc, "browser_create", {{"viewport_width", width}, {"viewport_height", height}})["browser_id"];
    pages.push_back(rpc(*svc, "page_create", {{"browser_id", browser_id}, {"url", url}}));
  }
  auto dir = std::filesystem::temp_directory_path() / ("dalu-stream-bench-" + std::to_string(::getpid()));
  std::vector<std::unique_ptr<RawPage>> raw;
  for (int i = 0; i < streams; ++i) raw.push_back(std::make_unique<RawPage>(dir / std::to_string(i), url, width, height));

  auto run_streams = [&](int count, double& cpu) {
    std::vector<int> frames(count);
    std::vector<std::thread> readers;
    auto start = Clock::now();
    double cpu0 = cpu_seconds(pid);
    for (int i = 0; i < count; ++i)
      readers.emplace_back([&, i] { frames[i] = count_frames(svc->port(), target(pages[i]), start, window, &g_stream_bytes); });
    for (auto& t : readers) t.join();
    cpu += cpu_seconds(pid) - cpu0;
    return frames;
  };
  auto run_raw = [&](int count, std::chrono::milliseconds period) {
    std::vector<int> frames(count);
    std::vector<std::thread> loops;
    auto end = Clock::now() + window;
    for (int i = 0; i < count; ++i) loops.emplace_back([&, i] { frames[i] = raw_loop(*raw[i], end, period); });
    for (auto& t : loops) t.join();
    return frames;
  };
  auto add = [](std::vector<int>& into, const std::vector<int>& more) {
    if (into.empty()) into.assign(more.size(), 0);
    for (std::size_t i = 0; i < more.size(); ++i) into[i] += more[i];
  };
  auto sum = [](const std::vector<int>& v) {
    int n = 0;
    for (int x : v) n += x;
    return n;
  };

  // What the service spends with nothing to stream (its log writer's flush ticks and the like),
  // taken off the per-frame figures below.
  double idle_cpu = cpu_seconds(pid);
  std::this_thread::sleep_for(window);
  idle_cpu = cpu_seconds(pid) - idle_cpu;

  // Rounds alternate the service and the raw loops, so both meet the same load of the machine.
  std::vector<int> one, one_raw, many, many_raw, flat_out;
  double cpu_one = 0, cpu_many = 0;
  for (int r = 0; r < rounds; ++r) {
    add(one, run_streams(1, cpu_one));
    add(one_raw, run_raw(1, kPeriod));
    add(many, run_streams(streams, cpu_many));
    add(many_raw, run_raw(streams, kPeriod));
  }
  flat_out = run_raw(streams, std::chrono::milliseconds(0));

  auto one_f = per_stream(one, measured), one_raw_f = per_stream(one_raw, measured);
  auto many_f = per_stream(many, measured), many_raw_f = per_stream(many_raw, measured);
  auto flat_f = per_stream(flat_out, seconds);
  std::printf("viewport %ux%u, %d rounds of %d s, load average at the end: ", width, height, rounds, seconds);
  std::fflush(stdout);
  (void)!std::system("cut -d' ' -f1-3 /proc/loadavg");
  std::printf("one stream at fps=10                 : %6.2f frames/s   (goal >= 9.5)\n", one_f.mean);
  std::printf("  one raw loop paced at 10/s         : %6.2f frames/s\n", one_raw_f.mean);
  auto per_frame = [&](double cpu, int frames) {
    return std::max(0.0, cpu - idle_cpu * rounds) * 1000 / std::max(frames, 1);
  };
  std::printf("  service CPU per frame              : %6.3f ms (%.2f s CPU for %d frames, %.2f s of it idle cost)\n",
              per_frame(cpu_one, sum(one)), cpu_one, sum(one), idle_cpu * rounds);
  std::printf("%d streams at fps=10 at once          : %6.2f frames/s per stream (min %.2f)\n", streams, many_f.mean,
              many_f.min);
  std::printf("  %d raw loops paced at 10/s          : %6.2f frames/s per loop (min %.2f)\n", streams, many_raw_f.mean,
              many_raw_f.min);
  std::printf("  %d raw loops as fast as they go     : %6.2f frames/s per loop (min %.2f)\n", streams, flat_f.mean,
              flat_f.min);
  std::printf("  streams / raw loops paced alike    : %6.3f   (goal >= 0.9)\n", many_f.mean / many_raw_f.mean);
  std::printf("  service CPU per frame              : %6.3f ms (%.2f s CPU for %d frames, %.2f s of it idle cost)\n",
              per_frame(cpu_many, sum(many)), cpu_many, sum(many), idle_cpu * rounds);

  raw.clear();
  std::filesystem::remove_all(dir);
  for (int i = 1; i < streams; ++i) rpc(*svc, "browser_destroy", {{"browser_id", pages[i]["browser_id"]}});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("Base64 per frame (as streamed)       : %6.1f KiB\n",
              static_cast<double>(g_stream_bytes) / 1024.0 / std::max(sum(one) + sum(many), 1));
  std::printf("service RSS with one browser open    : %6.1f MiB\n", rss_mib(pid));
  svc->stop();
  return 0;
}
