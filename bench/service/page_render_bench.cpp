// Captures of pages that share a browser, on the built service: screenshot times of three pages
// of one browser captured in turn against one page of another browser captured alone, and the
// frame rate of two streams on two pages of one browser at once.
//
//   page_render_bench [rounds=100] [seconds=10] [width=800] [height=600]
//
// Each round captures the lone page once, then the three pages one after the other (JSON-RPC
// `page_screenshot`), so both sides meet the same load of the machine. Then, for `seconds` each, a
// stream at fps=5 of the lone page by itself (what this machine gives now), and two streams at
// fps=5 at once on the first two pages of the three-page browser: the first page is the browser's
// own blank tab, the second a page opened after it; the third is newer than both.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../tests/service/harness.hpp"
#include "../../tests/support/page_server.hpp"
#include "../core/stats.hpp"
#include "service_client.hpp"

using namespace dalu;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

const char* kPage =
    "<!doctype html><html><head><title>render</title><style>body{font:16px sans-serif;margin:24px}"
    "li:nth-child(odd){background:#eef}</style></head><body><h1>Render bench</h1><ul>"
    "<li>alpha</li><li>beta</li><li>gamma</li><li>delta</li></ul>"
    "<p>Still text to draw, with <b>bold</b> and <i>italic</i> parts.</p>"
    "<div style='width:300px;height:200px;background:linear-gradient(#36c,#c63)'></div></body></html>";

// Microseconds of one `page_screenshot` call; a call that fails ends the program.
double capture_us(const test::Service& svc, const json& page) {
  auto t = Clock::now();
  bench::rpc(svc, "page_screenshot", {{"browser_id", page["browser_id"]}, {"page_id", page["page_id"]}});
  return bench::micros_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const unsigned width = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 800;
  const unsigned height = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 600;

  testing::PageServer server;
  server.set("/page", kPage);
  auto svc = test::Service::start();
  if (!svc || !svc->running()) {
    std::fprintf(stderr, "service did not start\n");
    return 1;
  }
  auto new_browser = [&] {
    return bench::rpc(*svc, "browser_create", {{"viewport_width", width}, {"viewport_height", height}})["browser_id"];
  };
  auto new_page = [&](const json& browser_id) {
    return bench::rpc(*svc, "page_create", {{"browser_id", browser_id}, {"url", server.url("/page")}});
  };
  json lone = new_page(new_browser());
  json shared = new_browser();
  std::vector<json> pages = {new_page(shared), new_page(shared), new_page(shared)};

  std::vector<double> alone;
  std::vector<std::vector<double>> in_turn(pages.size());
  capture_us(*svc, lone);  // a first capture of each page is not counted
  for (const auto& p : pages) capture_us(*svc, p);
  for (int r = 0; r < rounds; ++r) {
    alone.push_back(capture_us(*svc, lone));
    for (std::size_t i = 0; i < pages.size(); ++i) in_turn[i].push_back(capture_us(*svc, pages[i]));
  }

  auto target = [](const json& page) {
    return "/api/sessions/" + page["browser_id"].get<std::string>() + "/pages/" + page["page_id"].get<std::string>() +
           "/stream?fps=5";
  };
  const auto window = std::chrono::milliseconds(seconds * 1000);
  // What one stream gets from the lone page on this machine now, then the two streams at once.
  int lone_frames = bench::count_frames(svc->port(), target(lone), Clock::now(), window);
  int frames[2] = {0, 0};
  auto start = Clock::now();
  std::thread readers[2];
  for (int i = 0; i < 2; ++i)
    readers[i] = std::thread([&, i] { frames[i] = bench::count_frames(svc->port(), target(pages[i]), start, window); });
  for (auto& t : readers) t.join();

  std::printf("viewport %ux%u, %d rounds, load average at the end: ", width, height, rounds);
  std::fflush(stdout);
  (void)!std::system("cut -d' ' -f1-3 /proc/loadavg");
  auto base = bench::stats_of(alone);
  std::printf("page_screenshot of a page alone in its browser : p50 %7.1f ms  p99 %7.1f ms\n", base.median_us / 1000,
              base.p99_us / 1000);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto s = bench::stats_of(in_turn[i]);
    std::printf("  page %zu of 3 captured in turn                : p50 %7.1f ms  p99 %7.1f ms  (%.2fx / %.2fx, goal <= 1.1)\n",
                i + 1, s.median_us / 1000, s.p99_us / 1000, s.median_us / base.median_us, s.p99_us / base.p99_us);
  }
  std::printf("stream at fps=5 of the page alone, by itself    : %5.2f frames/s\n", lone_frames / static_cast<double>(seconds));
  for (int i = 0; i < 2; ++i)
    std::printf("  stream at fps=5 on page %d of one browser     : %5.2f frames/s  (goal >= 4.5; both at once)\n", i + 1,
                frames[i] / static_cast<double>(seconds));
  svc->stop();
  return 0;
}
