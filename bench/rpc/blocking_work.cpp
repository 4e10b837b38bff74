// js_evaluate latency on one browser, alone and while ten other browsers are destroyed and ten
// full-page screenshots of a 1920x10000 page are saved to files, all through the JSON-RPC
// dispatcher on as many I/O threads as the process has usable cores (as the service runs).
// Meant for a small machine:
//
//   taskset -c 0,1 bench_blocking_work [calls=400]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "../core/stats.hpp"
#include "blocking/cores.hpp"
#include "rpc/dispatcher.hpp"

namespace asio = boost::asio;
using nlohmann::json;
using namespace dalu;

namespace {

// A page 10000 pixels high of coloured noise, so its PNG is tens of MB as a real long page's can be.
constexpr const char* kTallPage = R"(
(() => {
  document.body.style.margin = '0';
  const c = document.createElement('canvas');
  c.width = 1920; c.height = 10000;
  document.body.appendChild(c);
  const g = c.getContext('2d');
  const img = g.createImageData(1920, 10000);
  let x = 12345;
  for (let i = 0; i < img.data.length; i += 4) {
    x = (x * 1103515245 + 12345) & 0x7fffffff;
    img.data[i] = x & 255; img.data[i + 1] = (x >> 8) & 255; img.data[i + 2] = (x >> 16) & 255; img.data[i + 3] = 255;
  }
  g.putImageData(img, 0, 0);
  return document.documentElement.scrollHeight;
})()
)";

// Runs one JSON-RPC request through rpc_handler on the I/O threads and blocks the caller on a
// future until it answers; the callers here are the main thread and std::async threads, none of
// which run io.
class Rpc {
 public:
  Rpc(asio::io_context& io, front::AppState state) : io_(io), state_(std::move(state)) {}

  json call(const std::string& method, json params) {
    rpc::JsonRpcRequest request;
    request.method = method;
    request.params = std::move(params);
    // Every request carries id "1"; each answer reaches its caller through its own promise, not by
    // id.
    request.id = "1";
    std::promise<json> done;
    // An exception becomes {"error":"exception"}; otherwise the response is turned into its wire
    // text and parsed back, so results read as a client would see them.
    asio::co_spawn(io_, rpc::rpc_handler(state_, std::move(request)), [&](std::exception_ptr e, rpc::JsonRpcResponse r) {
      done.set_value(e ? json{{"error", "exception"}} : json::parse(r.to_wire()));
    });
    return done.get_future().get();
  }

 private:
  asio::io_context& io_;
  front::AppState state_;
};

// Evaluates 1 + 1 on the target page. Without busy it makes exactly calls calls; with busy it goes
// on while the work lasts and stops at the first call past calls after busy clears: with calls =
// 400, work ending at call 900 gives 900 samples, ending at call 100 gives 400.
std::vector<double> evaluate_while(Rpc& rpc, const json& target, std::size_t calls, const std::atomic<bool>* busy) {
  std::vector<double> us;
  json params = target;
  params["expression"] = "1 + 1";
  for (std::size_t i = 0; i < calls || (busy && busy->load()); ++i) {
    auto t = std::chrono::steady_clock::now();
    auto r = rpc.call("js_evaluate", params);
    us.push_back(bench::micros_since(t));
    // A failed call is reported but its time is still kept.
    if (!r.contains("result")) std::fprintf(stderr, "js_evaluate: %s\n", r.dump().c_str());
    if (busy && !busy->load() && i + 1 >= calls) break;
  }
  return us;
}

void print(const char* what, std::vector<double> us) {
  auto s = bench::stats_of(us);
  // A stall of the I/O threads lasts as long as one piece of blocking work: it shows in the tail.
  std::sort(us.begin(), us.end());
  // Index size * 999 / 1000, clamped to the last: of 400 samples that is 399, the largest; of 2000
  // it is 1998.
  const double p999 = us.empty() ? 0 : us[std::min(us.size() - 1, us.size() * 999 / 1000)];
  const double max = us.empty() ? 0 : us.back();
  std::printf("%-44s: p50 %6.2f ms  p99 %6.2f ms  p99.9 %7.2f ms  max %7.2f ms  (%zu calls)\n", what,
              s.median_us / 1000, s.p99_us / 1000, p999 / 1000, max / 1000, us.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each figure as soon as it is printed, even through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::size_t calls = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 400;
  // A directory per process id; TMPDIR points at it, and it is removed at the end.
  auto tmp = std::filesystem::temp_directory_path() / ("bench-blocking-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);

  const std::size_t threads = blocking::usable_cores();
  asio::io_context io(static_cast<int>(threads));
  // The guard keeps run() from returning while no work is queued; resetting it at the end lets the
  // threads finish.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  std::printf("usable cores and I/O threads                : %zu\n", threads);

  front::AppState state;
  state.pool = browser::BrowserPool::create(io.get_executor(), browser::PoolConfig{});
  state.activity_log = std::make_shared<browser::ActivityLog>(100);
  Rpc rpc(io, state);

  // Opens a page in the browser of a browser_create answer and returns the browser_id and page_id
  // pair used as the base of later params.
  auto page_of = [&](const json& created) {
    auto browser_id = created["result"]["browser_id"];
    auto page = rpc.call("page_create", json{{"browser_id", browser_id}});
    return json{{"browser_id", browser_id}, {"page_id", page["result"]["page_id"]}};
  };
  const json target = page_of(rpc.call("browser_create", json::object()));
  const json tall = page_of(rpc.call("browser_create", json::object()));
  // Fills the second browser's page with the tall canvas; the answer is the page's scroll height.
  auto height = rpc.call("js_evaluate", json{{"browser_id", tall["browser_id"]}, {"page_id", tall["page_id"]},
                                             {"expression", kTallPage}});
  std::printf("tall page height                            : %s px\n", height["result"].dump().c_str());

  // Alone.
  (void)evaluate_while(rpc, target, 50, nullptr);  // warm-up
  print("js_evaluate alone", evaluate_while(rpc, target, calls, nullptr));

  // With the blocking work: ten browsers destroyed and ten screenshots saved, all at once.
  std::vector<json> doomed;
  // The ten browsers to destroy are created before the clock starts.
  for (int i = 0; i < 10; ++i) doomed.push_back(page_of(rpc.call("browser_create", json::object())));
  std::atomic<bool> busy{true};
  std::vector<std::future<json>> work;
  auto t = std::chrono::steady_clock::now();
  // One async thread per destroy, so all ten are in flight at once.
  for (const auto& d : doomed)
    work.push_back(std::async(std::launch::async, [&, d] { return rpc.call("browser_destroy", json{{"browser_id", d["browser_id"]}}); }));
  // One after the other: the browser renders one capture at a time anyway.
  work.push_back(std::async(std::launch::async, [&] {
    json last;
    // Stops at the first failed capture and returns the last answer.
    for (int i = 0; i < 10; ++i) {
      json params = tall;
      params["full_page"] = true;
      params["path"] = (tmp / ("shot-" + std::to_string(i) + ".png")).string();
      last = rpc.call("page_screenshot_save", params);
      if (!last.contains("result")) break;
    }
    return last;
  }));
  auto waiter = std::async(std::launch::async, [&] {
    std::size_t failed = 0;
    for (auto& w : work) {
      auto r = w.get();
      if (r.contains("result")) continue;
      ++failed;
      std::fprintf(stderr, "failed: %s\n", r.dump().substr(0, 200).c_str());
    }
    // Cleared only after every task has answered, which ends the evaluation loop.
    busy = false;
    return failed;
  });
  auto loaded = evaluate_while(rpc, target, calls, &busy);
  const std::size_t failed = waiter.get();
  // Spans from the start of the work until both the work and the evaluation loop are done.
  const double work_ms = bench::micros_since(t) / 1000;
  print("js_evaluate with destroys and screenshots", loaded);
  std::uintmax_t bytes = 0;
  std::size_t files = 0;
  for (int i = 0; i < 10; ++i) {
    std::error_code ec;
    // A missing file only sets ec and is left out of the count and the size.
    const auto size = std::filesystem::file_size(tmp / ("shot-" + std::to_string(i) + ".png"), ec);
    if (!ec) bytes += size, ++files;
  }
  std::printf("blocking work                               : %.0f ms, %zu failed, %zu screenshots of %.1f MB\n", work_ms,
              failed, files, files ? bytes / double(files) / (1 << 20) : 0.0);

  std::promise<void> done;
  // Destroys the remaining browsers on the I/O threads and waits for that to finish.
  asio::co_spawn(io, state.pool->destroy_all(), [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
  // Clears main's copy of the state while the I/O threads still run; then the guard is released
  // and the threads are joined.
  state = {};
  guard.reset();
  for (auto& w : workers) w.join();
  std::filesystem::remove_all(tmp);
  return 0;
}
