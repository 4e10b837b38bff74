// Round trip of Runtime.evaluate("1") through our DevTools client against a bare blocking
// write/read loop on the same pipe of the same browser.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "../../tests/support/runtime.hpp"
#include "cdp/browser.hpp"
#include "cdp/connection.hpp"
#include "cdp/process.hpp"
#include "stats.hpp"

using nlohmann::json;
using namespace dalu;

namespace {

// Blocking exchange on the raw pipe: write one command, read until its answer.
struct BarePipe {
  // `in` is read for replies and `out` is written with commands. `buffer` keeps bytes read past
  // the last whole message, carried over between calls.
  int in, out;
  std::string buffer;
  int next_id = 1;

  // Writes the whole NUL-ended command, looping over partial writes, then reads until the reply
  // with its id. Events and other replies met on the way are dropped. A failed write or read
  // returns an empty json.
  json call(const std::string& method, const json& params, const std::string& session = {}) {
    int id = next_id++;
    json msg = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = msg.dump();
    text.push_back('\0');
    for (std::size_t off = 0; off < text.size();) {
      ssize_t n = ::write(out, text.data() + off, text.size() - off);
      if (n <= 0) return {};
      off += static_cast<std::size_t>(n);
    }
    for (;;) {
      auto nul = buffer.find('\0');
      while (nul != std::string::npos) {
        json m = json::parse(buffer.substr(0, nul), nullptr, false);
        buffer.erase(0, nul + 1);
        // Events carry no id, so they fall through here and are discarded.
        if (m.is_object() && m.contains("id") && m["id"] == id) return m;
        nul = buffer.find('\0');
      }
      char chunk[65536];
      ssize_t n = ::read(in, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // 2000 timed calls per side by default, each side after 200 untimed warm-up calls.
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  auto profile = std::filesystem::temp_directory_path() / ("bench-cdp-" + std::to_string(::getpid()));
  cdp::LaunchConfig config;
  config.executable = "/usr/lib/chromium/chromium";
  // Falls back to /usr/bin/chromium when the first path does not exist.
  if (!std::filesystem::exists(*config.executable)) config.executable = "/usr/bin/chromium";
  config.user_data_dir = profile;
  config.args = {{"disable-gpu", std::nullopt}};
  int read_fd = -1, write_fd = -1;
  auto process = cdp::Process::spawn(*config.executable, cdp::launch_arguments(config), read_fd, write_fd);
  if (!process) {
    std::fprintf(stderr, "launch failed: %s\n", process.error().c_str());
    return 1;
  }

  BarePipe bare{read_fd, write_fd};
  bare.call("Browser.getVersion", json::object());
  // A fresh blank tab, attached with flatten, so every evaluation goes to its sessionId over the
  // shared pipe.
  json target = bare.call("Target.createTarget", {{"url", "about:blank"}});
  json attached = bare.call("Target.attachToTarget", {{"targetId", target["result"]["targetId"]}, {"flatten", true}});
  std::string session = attached["result"]["sessionId"];
  json expr = {{"expression", "1"}};

  for (int i = 0; i < 200; ++i) bare.call("Runtime.evaluate", expr, session);  // warm-up
  std::vector<double> bare_us;
  for (int i = 0; i < calls; ++i) {
    auto t = std::chrono::steady_clock::now();
    bare.call("Runtime.evaluate", expr, session);
    bare_us.push_back(bench::micros_since(t));
  }

  // Our client on the very same pipe and session; the bare loop has no call left in flight.
  dalu::testing::Runtime rt(4);
  auto connection = cdp::Connection::create(rt.executor(), read_fd, write_fd);
  connection->start();
  std::vector<double> client_us;
  // The warm-up and the timed loop run in one coroutine with each call awaited before the next, so
  // like the bare loop only one call is ever in flight.
  rt.run([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) (void)co_await connection->call("Runtime.evaluate", expr, session);
    for (int i = 0; i < calls; ++i) {
      auto t = std::chrono::steady_clock::now();
      auto r = co_await connection->call("Runtime.evaluate", expr, session);
      client_us.push_back(bench::micros_since(t));
      // A failed call still adds its time to the samples.
      if (!r) std::fprintf(stderr, "call failed: %s\n", r.error().message.c_str());
    }
  }());
  connection->close();
  process->reset();
  std::filesystem::remove_all(profile);

  // Both sides are summarised the same way, so the ratios below compare like figures.
  auto b = bench::stats_of(bare_us), c = bench::stats_of(client_us);
  std::printf("Runtime.evaluate(\"1\") round trip over %d calls\n", calls);
  std::printf("  bare blocking loop : median %8.1f us   p99 %8.1f us\n", b.median_us, b.p99_us);
  std::printf("  our client         : median %8.1f us   p99 %8.1f us\n", c.median_us, c.p99_us);
  // Ratios above 1 mean the client is slower: a median of 60 us against 50 us prints 1.20x, inside
  // the 1.3x goal.
  std::printf("  ratio client/bare  : median %.2fx   p99 %.2fx   (goal: within 1.3x)\n", c.median_us / b.median_us,
              c.p99_us / b.p99_us);
  return 0;
}
