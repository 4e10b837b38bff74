// Resident memory of the service around bursts of large request bodies: before, at the peak of
// and after `--clients` concurrent POST /rpc bodies of 2 MiB each (default 128), in three shapes:
//   padded   a JSON-RPC call padded with spaces to the limit (the engine's own buffers)
//   string   a JSON-RPC call whose one parameter is a 2 MiB string (the parsed document too)
//   held     2 MiB - 1 bytes of a 2 MiB body, then the client waits (until the service closes
//            the connection or `--hold` seconds pass) and leaves; bodies the service does not
//            take in that time (waiting for room in its body budget) count as "waiting"
// While the held burst runs, a normal client sends one small JSON-RPC call now and then; its
// answers and slowest time are printed.
// Each burst runs `--rounds` times; "after" is read `--settle` ms after the last client is done.
//
//   body_memory_bench [--clients N] [--rounds N] [--settle MS] [--hold S] [--only padded|string|held]
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
  int answered = 0, closed_by_service = 0, waiting = 0, held_whole = 0, failed = 0;
  double seconds = 0;
  int normal_sent = 0, normal_answered = 0;
  double normal_slowest = 0;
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
  std::atomic<int> answered{0}, closed{0}, waiting{0}, held_whole{0}, failed{0};
  auto start = Clock::now();
  // A normal client: one small call every half second while the burst runs.
  std::atomic<bool> bursting{true};
  std::thread normal([&] {
    if (!hold) return;
    while (bursting) {
      std::this_thread::sleep_for(500ms);
      auto t0 = Clock::now();
      auto r = dalu::test::http_request(svc.tcp(), "POST", "/rpc", {{"Content-Type", "application/json"}},
                                        R"({"jsonrpc":"2.0","method":"rpc.health","id":1})");
      double took = std::chrono::duration<double>(Clock::now() - t0).count();
      ++b.normal_sent;
      if (r.status == 200) ++b.normal_answered;
      b.normal_slowest = std::max(b.normal_slowest, took);
    }
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < clients; ++i) {
    workers.emplace_back([&] {
      dalu::test::Connection c(svc.unix_socket(), hold ? std::chrono::milliseconds(hold_for) + 5s : 120s);
      if (!c.connected()) {
        ++failed;
        return;
      }
      if (hold) {
        // A body the service does not take (it waits for room) blocks the send: give up at the end
        // of the hold, so the client goes then.
        auto end = Clock::now() + hold_for;
        std::size_t off = 0, size = wire.size() - 1;
        while (off < size) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
          pollfd p{c.fd(), POLLOUT, 0};
          if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
            ++waiting;
            return;
          }
          ssize_t n = ::send(c.fd(), wire.data() + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            off += static_cast<std::size_t>(n);
          } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            ++closed;
            return;
          }
        }
        // The service may close the connection when the body does not come in time.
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
        ++held_whole;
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
  bursting = false;
  normal.join();
  b.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(settle);
  sampling = false;
  sampler.join();
  b.peak = peak;
  b.after = rss_kib(svc.pid());
  b.answered = answered;
  b.closed_by_service = closed;
  b.waiting = waiting;
  b.held_whole = held_whole;
  b.failed = failed;
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 128, rounds = 3, settle_ms = 1000, hold_s = 20;
  std::string only;  // one shape by name; all when empty
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--settle") settle_ms = std::atoi(argv[i + 1]);
    if (a == "--hold") hold_s = std::atoi(argv[i + 1]);
    if (a == "--only") only = argv[i + 1];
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
    if (!only.empty() && only != shape.name) continue;
    int shape_rounds = shape.hold ? 1 : rounds;
    for (int r = 0; r < shape_rounds; ++r) {
      auto b = burst(*svc, clients, shape.wire, shape.hold, std::chrono::seconds(hold_s), std::chrono::milliseconds(settle_ms));
      std::printf("%-7s round %d: before %7.1f  peak %7.1f  after %7.1f   answered %d closed %d failed %d in %.2f s\n",
                  shape.name, r + 1, static_cast<double>(b.before) / 1024.0, static_cast<double>(b.peak) / 1024.0,
                  static_cast<double>(b.after) / 1024.0, b.answered,
                  b.closed_by_service, b.failed, b.seconds);
      if (shape.hold)
        std::printf("        bodies sent and held to the end %d, still waiting to be taken %d\n", b.held_whole,
                    b.waiting);
      if (shape.hold)
        std::printf("        normal client meanwhile: %d of %d small calls answered, slowest %.3f s\n",
                    b.normal_answered, b.normal_sent, b.normal_slowest);
      std::fflush(stdout);
    }
  }
  svc->stop(SIGTERM);
  return 0;
}
