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

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Spawn the browser and block until Browser.getVersion answers.
double bare_launch(const std::string& exe, const std::filesystem::path& dir) {
  cdp::LaunchConfig config;
  config.user_data_dir = dir;
  config.args = {{"disable-gpu", std::nullopt}, {"no-default-browser-check", std::nullopt}};
  auto t = Clock::now();
  int in = -1, out = -1;
  auto p = cdp::Process::spawn(exe, cdp::launch_arguments(config), in, out);
  std::string msg = std::string(R"({"id":1,"method":"Browser.getVersion"})") + '\0';
  (void)!::write(out, msg.data(), msg.size());
  std::string buf;
  char c[4096];
  while (buf.find('\0') == std::string::npos) {
    ssize_t n = ::read(in, c, sizeof c);
    if (n <= 0) break;
    buf.append(c, static_cast<std::size_t>(n));
  }
  double ms = ms_since(t);
  ::close(in);
  ::close(out);
  p->reset();
  std::filesystem::remove_all(dir);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  auto tmp = std::filesystem::temp_directory_path() / ("bench-create-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::string exe = "/usr/bin/chromium";

  testing::PageServer server;
  testing::Runtime rt(4);
  browser::PoolConfig config;
  config.max_browsers = 50;
  auto pool = browser::BrowserPool::create(rt.executor(), config);

  std::vector<double> bare, ours;
  for (int i = 0; i < rounds; ++i) {
    bare.push_back(bare_launch(exe, tmp / ("bare-" + std::to_string(i))));
    auto t = Clock::now();
    auto id = rt.run(pool->create_browser());
    auto b = pool->get_browser(*id);
    auto page = rt.run(b->new_page(server.url("/")));
    ours.push_back(ms_since(t));
    if (!page) std::fprintf(stderr, "page failed: %s\n", page.error().to_string().c_str());
    b.reset();
    rt.run(pool->destroy_browser(*id));
  }
  double mb = median(bare), mo = median(ours);
  std::printf("launch to first answer (bare)            : median %7.1f ms over %d\n", mb, rounds);
  std::printf("create_browser + page navigated (ours)   : median %7.1f ms over %d\n", mo, rounds);
  std::printf("overhead above the bare launch           : %+.1f %%   (goal: under 10 %%)\n", (mo / mb - 1) * 100);

  auto t = Clock::now();
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(*rt.run(pool->create_browser()));
  double sequential = ms_since(t);
  rt.run(pool->destroy_all());

  t = Clock::now();
  std::vector<std::future<browser::Result<std::string>>> futures;
  for (int i = 0; i < 10; ++i) futures.push_back(std::async(std::launch::async, [&] { return rt.run(pool->create_browser()); }));
  int ok = 0;
  for (auto& f : futures) ok += f.get().ok();
  double concurrent = ms_since(t);
  rt.run(pool->destroy_all());
  std::printf("10 sequential creations                  : %7.1f ms\n", sequential);
  std::printf("10 concurrent creations (%d ok)          : %7.1f ms   (%.2fx faster)\n", ok, concurrent,
              sequential / concurrent);
  pool.reset();
  std::filesystem::remove_all(tmp);
  return 0;
}
