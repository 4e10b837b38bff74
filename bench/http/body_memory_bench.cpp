// Resident memory of the service around bursts of large request bodies: before, at the peak of
// and after `--clients` concurrent POST /rpc bodies of 2 MiB each (default 128), in three shapes:
//   padded   a JSON-RPC call padded with spaces to the limit (the engine's own buffers)
//   string   a JSON-RPC call whose one parameter is a 2 MiB string (the parsed document too)
//   held     2 MiB - 1 bytes of a 2 MiB body, then the client waits (until the service closes
//            the connection or `--hold` seconds pass) and leaves
// Each burst runs `--rounds` times; "after" is read `--settle` ms after the last client is done.
//
//   body_memory_bench [--clients N] [--rounds N] [--settle MS] [--hold S]
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "service/harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kBody = 2 * 1024 * 1024;

// VmRSS of a process in KiB (0 when it cannot be read).
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

std::string request_with(const std::string& body) {
  return "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string padded_body() {
  std::string call = R"({"jsonrpc":"2.0","method":"rpc.health","id":1})";
  return call + std::string(kBody - call.size(), ' ');
}

std::string string_body() {
  std::string head = R"({"jsonrpc":"2.0","method":"rpc.health","id":1,"params":{"text":")";
  std::string tail = R"("}})";
  return head + std::string(kBody - head.size() - tail.size(), 'x') + tail;
}

struct Burst {
  long before = 0, peak = 0, after = 0;
  int answered = 0, closed_by_service = 0, failed = 0;
  double seconds = 0;
};

// Runs one burst while a sampler records the peak resident size.
Burst burst(dalu::test::Service& svc, int clients, const std::string& wire, bool hold, std::chrono::seconds hold_for,
            std::chrono::milliseconds settle) {
  Burst b;
  b.before = rss_kib(svc.pid());
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{b.before};
  std::thread sampler([&] {
    while (sampling) {
      long now = rss_kib(svc.pid());
      long seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::atomic<int> answered{0}, closed{0}, failed{0};
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int i = 0; i < clients; ++i) {
    workers.emplace_back([&] {
      dalu::test::Connection c(svc.unix_socket(), hold ? std::chrono::milliseconds(hold_for) + 5s : 120s);
      if (!c.connected()) {
        ++failed;
        return;
      }
      if (hold) {
        if (!c.send(wire.substr(0, wire.size() - 1))) {
          ++failed;
          return;
        }
        // The service may close the connection when the body does not come in time.
        auto end = Clock::now() + hold_for;
        while (Clock::now() < end) {
          char byte;
          ssize_t n = ::recv(c.fd(), &byte, 1, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ++closed;
            return;
          }
          if (n > 0) {
            ++answered;
            return;
          }
          std::this_thread::sleep_for(20ms);
        }
        return;
      }
      if (!c.send(wire)) {
        ++failed;
        return;
      }
      auto r = c.read_response();
      if (r.status == 200)
        ++answered;
      else
        ++failed;
    });
  }
  for (auto& w : workers) w.join();
  b.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(settle);
  sampling = false;
  sampler.join();
  b.peak = peak;
  b.after = rss_kib(svc.pid());
  b.answered = answered;
  b.closed_by_service = closed;
  b.failed = failed;
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 128, rounds = 3, settle_ms = 1000, hold_s = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--settle") settle_ms = std::atoi(argv[i + 1]);
    if (a == "--hold") hold_s = std::atoi(argv[i + 1]);
  }
  auto svc = dalu::test::Service::start();
  if (!svc->running()) {
    std::cerr << "service did not start:\n" << svc->err();
    return 1;
  }
  // Warm up: one small request so the idle figure includes the first-use allocations.
  dalu::test::http_request(svc->tcp(), "GET", "/health");
  std::this_thread::sleep_for(200ms);
  std::printf("%d concurrent 2 MiB bodies per burst, %u cores; resident size in MiB\n", clients,
              std::thread::hardware_concurrency());
  std::printf("idle %.1f\n", static_cast<double>(rss_kib(svc->pid())) / 1024.0);
  struct Shape {
    const char* name;
    std::string wire;
    bool hold;
  };
  const std::vector<Shape> shapes = {{"padded", request_with(padded_body()), false},
                                     {"string", request_with(string_body()), false},
                                     {"held", request_with(padded_body()), true}};
  for (const auto& shape : shapes) {
    int shape_rounds = shape.hold ? 1 : rounds;
    for (int r = 0; r < shape_rounds; ++r) {
      auto b = burst(*svc, clients, shape.wire, shape.hold, std::chrono::seconds(hold_s), std::chrono::milliseconds(settle_ms));
      std::printf("%-7s round %d: before %7.1f  peak %7.1f  after %7.1f   answered %d closed %d failed %d in %.2f s\n",
                  shape.name, r + 1, b.before / 1024.0, b.peak / 1024.0, b.after / 1024.0, b.answered,
                  b.closed_by_service, b.failed, b.seconds);
      std::fflush(stdout);
    }
  }
  svc->stop(SIGTERM);
  return 0;
}
