// GET "/health" under load: the service over TCP (wrk) and over its unix socket (our own epoll
// client), then a minimal Node.js http server answering the same body, the same ways.
// 64 connections, 10 s each; prints requests/s and p99 latency per run.
//
//   http_bench [--seconds N] [--connections N]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/harness.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One run's result: requests per second, 99th-percentile latency in milliseconds, and errors such
// as failed connects, dropped connections or non-200 answers.
struct Figures {
  double rps = 0;
  double p99_ms = 0;
  std::uint64_t errors = 0;
};

// ---------------------------------------------------------------- our load client


struct Conn {
  // fd stays -1 for a connection that failed or was dropped. `in` holds bytes received but not yet
  // consumed. `sent` is when its outstanding request went out.
  int fd = -1;
  std::string in;
  Clock::time_point sent;
};

// Keep-alive GETs, one in flight per connection, `threads` epoll loops sharing `connections`.
Figures load(const dalu::test::Endpoint& ep, int connections, std::chrono::seconds duration, int threads = 4) {
  // Each worker owns its own epoll set and connections. Only the error counter is shared while
  // they run, and the per-thread latency vectors are merged after all threads join.
  const std::string request = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::atomic<std::uint64_t> errors{0};
  std::vector<std::vector<std::uint32_t>> latencies(threads);  // microseconds
  const auto end = Clock::now() + duration;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      int ep_fd = ::epoll_create1(EPOLL_CLOEXEC);
      // Connections are split as evenly as possible. 64 over 4 threads gives 16 each, and 66 gives
      // 17, 17, 16, 16, because the first connections % threads workers take one extra.
      std::vector<Conn> conns(static_cast<std::size_t>(connections / threads + (t < connections % threads ? 1 : 0)));
      auto& lat = latencies[t];
      lat.reserve(2'000'000);
      for (std::size_t i = 0; i < conns.size(); ++i) {
        // A failed connect counts one error, and its slot keeps fd -1 and is never registered.
        conns[i].fd = dalu::test::connect_endpoint(ep);
        if (conns[i].fd < 0) {
          ++errors;
          continue;
        }
        // The slot index rides in the event data, so a ready event leads straight back to its
        // Conn.
        epoll_event ev{EPOLLIN, {.u64 = i}};
        ::epoll_ctl(ep_fd, EPOLL_CTL_ADD, conns[i].fd, &ev);
        // The first request goes out at once. After that each complete response sends the next, so
        // each connection has exactly one request in flight.
        conns[i].sent = Clock::now();
        ::send(conns[i].fd, request.data(), request.size(), MSG_NOSIGNAL);
      }
      std::array<epoll_event, 64> events;
      char buf[8192];
      while (Clock::now() < end) {
        // The 100 ms timeout lets the loop see the deadline even when no responses come.
        int n = ::epoll_wait(ep_fd, events.data(), static_cast<int>(events.size()), 100);
        for (int k = 0; k < n; ++k) {
          Conn& c = conns[events[k].data.u64];
          ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
          // End of file or an error counts one error and drops the connection for the rest of the
          // run. It is not reopened.
          if (got <= 0) {
            ++errors;
            ::epoll_ctl(ep_fd, EPOLL_CTL_DEL, c.fd, nullptr);
            ::close(c.fd);
            c.fd = -1;
            continue;
          }
          c.in.append(buf, static_cast<std::size_t>(got));
          // One whole response: head, then Content-Length bytes.
          auto head_end = c.in.find("\r\n\r\n");
          if (head_end == std::string::npos) continue;
          // The lower-case header is tried first, then the capitalised one. 16 is the length of
          // "content-length: ". With neither present, the body length is taken as 0.
          auto cl = c.in.find("content-length: ");
          if (cl == std::string::npos) cl = c.in.find("Content-Length: ");
          std::size_t len = cl == std::string::npos ? 0 : std::strtoul(c.in.c_str() + cl + 16, nullptr, 10);
          // Waits until head and body are both buffered: a head ending at offset 100 with length
          // 52 needs 100 + 4 + 52 = 156 bytes.
          if (c.in.size() < head_end + 4 + len) continue;
          // Offset 9 is where the three-digit status code starts in a line such as "HTTP/1.1 200
          // OK".
          if (c.in.compare(9, 3, "200") != 0) ++errors;
          auto now = Clock::now();
          // Latency runs from sending the request to holding the complete response, and is stored
          // as microseconds.
          lat.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - c.sent).count()));
          // Only this response is erased, so the bytes of any following one stay buffered.
          c.in.erase(0, head_end + 4 + len);
          c.sent = now;
          ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
        }
      }
      // Connections still open at the deadline are closed, and their outstanding request is never
      // counted.
      for (auto& c : conns)
        if (c.fd >= 0) ::close(c.fd);
      ::close(ep_fd);
    });
  }
  for (auto& w : workers) w.join();
  std::vector<std::uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Figures f;
  f.errors = errors;
  // Throughput is completed responses over the nominal duration: 500000 responses in 10 s give
  // 50000 req/s.
  f.rps = static_cast<double>(all.size()) / static_cast<double>(duration.count());
  if (!all.empty()) {
    // The rank is floor(count * 0.99), clamped to the last index, and nth_element puts that value
    // in place without a full sort. With 1000 samples it is index 990.
    auto idx = static_cast<std::size_t>(static_cast<double>(all.size()) * 0.99);
    std::nth_element(all.begin(), all.begin() + static_cast<long>(std::min(idx, all.size() - 1)), all.end());
    f.p99_ms = all[std::min(idx, all.size() - 1)] / 1000.0;
  }
  return f;
}

// ---------------------------------------------------------------- wrk

std::string run_and_capture(const std::vector<std::string>& args) {
  // Runs a command with its standard output on a pipe, waits for it to exit and returns all it
  // wrote. It returns empty when the pipe or the spawn fails. Standard error is not captured.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    int st;
    ::waitpid(pid, &st, 0);
  }
  ::close(pipefd[0]);
  return out;
}

// Converts wrk's us and s suffixes to milliseconds, and passes ms or any other unit through
// unchanged.
double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000.0;
  if (unit == "s") return value * 1000.0;
  return value;
}

// Runs wrk with 4 threads against the TCP port and picks figures from its text output: the
// Requests/sec line, the 99% line of the --latency table and the non-2xx/3xx count. Any line not
// found leaves its field at zero.
Figures wrk(std::uint16_t port, int connections, std::chrono::seconds duration) {
  std::string out = run_and_capture({"wrk", "-t4", "-c" + std::to_string(connections), "-d" + std::to_string(duration.count()) + "s",
                                     "--latency", "http://127.0.0.1:" + std::to_string(port) + "/health"});
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) f.p99_ms = to_ms(std::stod(m[1]), m[2]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) f.errors += std::stoull(m[1]);
  // Zero throughput means the parse found nothing, so wrk's raw output goes to stderr to show why.
  if (f.rps == 0) std::cerr << "wrk said:\n" << out << "\n";
  return f;
}

// ---------------------------------------------------------------- the Node.js comparison server

struct NodeServer {
  pid_t pid = -1;
  // Kills the server with SIGKILL and reaps it, so leaving its scope by any path, early returns
  // included, leaves no server running.
  ~NodeServer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
};

void start_node(NodeServer& node, const std::string& script, const std::string& mode, const std::string& where) {
  std::vector<std::string> args = {"node", script, mode, where};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // pid is set to -1 when the spawn fails, so the destructor then does nothing.
  if (::posix_spawnp(&node.pid, "node", nullptr, nullptr, argv.data(), environ) != 0) node.pid = -1;
}

bool wait_connectable(const dalu::test::Endpoint& ep) {
  // Probes up to 500 times, 10 ms apart (about 5 s), and closes each probe connection at once.
  for (int i = 0; i < 500; ++i) {
    int fd = dalu::test::connect_endpoint(ep);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void print(const char* name, const Figures& f) {
  std::printf("%-34s %12.0f req/s   p99 %8.3f ms   errors %llu\n", name, f.rps, f.p99_ms,
              static_cast<unsigned long long>(f.errors));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, connections = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--connections") connections = std::atoi(argv[i + 1]);
  }
  const auto duration = std::chrono::seconds(seconds);
  std::printf("GET /health, %d connections, %d s per run, %u cores\n", connections, seconds,
              std::thread::hardware_concurrency());

  auto svc = dalu::test::Service::start();
  if (!svc->running()) {
    std::cerr << "service did not start:\n" << svc->err();
    return 1;
  }
  // The service is measured over TCP with wrk, then over its unix socket with the epoll client. It
  // is stopped before the Node runs so the two never share the machine.
  auto ours_tcp = wrk(svc->port(), connections, duration);
  print("dalu_browser_server tcp (wrk)", ours_tcp);
  auto ours_unix = load(svc->unix_socket(), connections, duration);
  print("dalu_browser_server unix (ours)", ours_unix);
  svc->stop(SIGTERM);

  dalu::test::TempDir dir;
  auto script = (dir.path() / "server.js").string();
  {
    std::ofstream js(script);
    js << "const http = require('http');\n"
          "const body = '{\"service\":\"dalu_browser\",\"status\":\"ok\",\"version\":\"0.1.0\"}';\n"
          "const server = http.createServer((req, res) => {\n"
          "  res.writeHead(200, {'content-type': 'application/json', 'content-length': Buffer.byteLength(body)});\n"
          "  res.end(body);\n"
          "});\n"
          "if (process.argv[2] === 'unix') server.listen(process.argv[3]);\n"
          "else server.listen(Number(process.argv[3]), '127.0.0.1');\n";
  }
  Figures node_tcp, node_unix;
  {
    // Each Node server lives in its own block, so its destructor kills it before the next run
    // starts.
    NodeServer node;
    auto port = dalu::test::free_port();
    start_node(node, script, "tcp", std::to_string(port));
    if (!wait_connectable({false, port, {}})) {
      std::cerr << "node server did not start\n";
      return 1;
    }
    node_tcp = wrk(port, connections, duration);
    print("node http tcp (wrk)", node_tcp);
  }
  {
    NodeServer node;
    auto path = (dir.path() / "node.sock").string();
    start_node(node, script, "unix", path);
    if (!wait_connectable({true, 0, path})) {
      std::cerr << "node server did not start\n";
      return 1;
    }
    node_unix = load({true, 0, path}, connections, duration);
    print("node http unix (ours)", node_unix);
  }
  // Ratios are ours over Node: 120000 against 80000 req/s prints 1.50x.
  std::printf("ratio tcp %.2fx (p99 %.3f vs %.3f ms), unix %.2fx (p99 %.3f vs %.3f ms)\n", ours_tcp.rps / node_tcp.rps,
              ours_tcp.p99_ms, node_tcp.p99_ms, ours_unix.rps / node_unix.rps, ours_unix.p99_ms, node_unix.p99_ms);
  return 0;
}
