// Latency of JSON-RPC calls through POST /rpc against GET /health, on one keep-alive connection
// to the built service. Starts dalu_browser_server in a private temporary HOME, socket directory
// and TMPDIR on a free loopback port, runs the three requests interleaved, prints median and p99
// for each and the ratios to /health, then stops the service.
//
//   rpc_latency [calls=2000] [unix]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Binding a zero-initialised loopback address leaves the port at 0, so the kernel picks a free
// one; getsockname reads it back, and the socket is closed again before the service is told to use
// that port.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns -1 when nothing is listening yet, which keeps main's start-up retry loop polling.
int connect_tcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // TCP_NODELAY stops Nagle's algorithm from holding back the small requests, which would
  // otherwise add delay to every measured round trip.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path instead of overflowing it.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads one response with a Content-Length body; returns the status.
int round_trip(int fd, const std::string& request, std::string& buffer) {
  // A short send counts as failure and yields status 0, which main reports as a non-200 answer.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  char chunk[8192];
  for (;;) {
    // The buffer is checked before any recv, because bytes left over from the previous response
    // may already hold the next one.
    auto head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      // Only a header found before the blank line is used; a response with no Content-Length is
      // taken as having an empty body. The 15 skipped characters are the length of
      // "content-length:".
      auto cl = buffer.find("content-length:");
      if (cl == std::string::npos) cl = buffer.find("Content-Length:");
      if (cl != std::string::npos && cl < head_end) length = std::strtoul(buffer.c_str() + cl + 15, nullptr, 10);
      if (buffer.size() >= head_end + 4 + length) {
        // "HTTP/1.1 " is 9 characters, so atoi reads the three-digit status that follows, e.g.
        // 200.
        int status = std::atoi(buffer.c_str() + 9);
        // Exactly one response is removed, so the next call starts at the next response's first
        // byte.
        buffer.erase(0, head_end + 4 + length);
        return status;
      }
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string post_rpc(const std::string& body) {
  return "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Series {
  const char* name;
  std::string request;
  std::vector<double> micros;
};

// Takes a sorted copy and rounds to the nearest rank: with 2000 samples, p=0.99 gives
// 0.99*1999+0.5 = 1979.51, so index 1979, and p=0.5 gives index 1000.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const bool over_unix = argc > 2 && std::string(argv[2]) == "unix";

  char root_template[] = "/tmp/dalu-rpc-bench-XXXXXX";
  if (!::mkdtemp(root_template)) return 1;
  const std::filesystem::path root = root_template;
  // Each run gets its own home, socket, temporary and bin directories under a fresh mkdtemp root.
  for (const char* sub : {"home", "sock", "tmp", "bin"}) std::filesystem::create_directories(root / sub);
  const int port = free_port();

  // The child is started with only these variables, so nothing else from this process's
  // environment reaches the service.
  std::vector<std::string> env_text = {
      "HOME=" + (root / "home").string(),
      "DALU_SOCKET_DIR=" + (root / "sock").string(),
      "TMPDIR=" + (root / "tmp").string(),
      "PATH=" + (root / "bin").string() + ":/usr/bin:/bin",
      "DALU_BROWSER_MCP_PORT=" + std::to_string(port),
  };
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // No claude registration during the run: `which claude` finds nothing on this PATH.
  FILE* which = std::fopen((root / "bin" / "which").c_str(), "w");
  std::fputs("#!/bin/sh\nexit 1\n", which);
  std::fclose(which);
  std::filesystem::permissions(root / "bin" / "which", std::filesystem::perms::owner_all);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The service's stdout and stderr go to /dev/null so its output does not mix with the printed
  // table.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string binary = DALU_SERVER_BINARY;
  char* args[] = {binary.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, args, envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);

  const std::string socket_path = (root / "sock" / "dalu_browser" / "rpc.sock").string();
  int fd = -1;
  // Up to 300 tries 20 ms apart, about 6 seconds, for the service to start accepting on the chosen
  // transport.
  for (int i = 0; i < 300 && fd < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fd = over_unix ? connect_unix(socket_path) : connect_tcp(port);
  }
  int rc = 0;
  if (fd < 0) {
    std::fprintf(stderr, "service did not come up\n");
    rc = 1;
  } else {
    std::vector<Series> series = {
        {"GET /health", "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n", {}},
        {"rpc.health", post_rpc(R"({"jsonrpc":"2.0","method":"rpc.health","id":1})"), {}},
        {"browser_list", post_rpc(R"({"jsonrpc":"2.0","method":"browser_list","id":2})"), {}},
    };
    std::string buffer;
    // 200 warm-up rounds of all three requests; their statuses are ignored and their times are not
    // recorded.
    for (int warm = 0; warm < 200; ++warm) {
      for (auto& s : series) round_trip(fd, s.request, buffer);
    }
    // Each iteration times all three requests in turn, so they meet the same conditions. A non-200
    // answer sets rc, which ends both loops and skips the report.
    for (int i = 0; i < calls && rc == 0; ++i) {
      for (auto& s : series) {
        auto t0 = Clock::now();
        int status = round_trip(fd, s.request, buffer);
        auto t1 = Clock::now();
        if (status != 200) {
          std::fprintf(stderr, "%s answered %d\n", s.name, status);
          rc = 1;
          break;
        }
        s.micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    }
    ::close(fd);
    if (rc == 0) {
      // GET /health is the baseline, so its own row always shows ratios of 1.00.
      const double base_median = percentile(series[0].micros, 0.5);
      const double base_p99 = percentile(series[0].micros, 0.99);
      std::printf("%d calls each, one keep-alive connection over %s\n", calls, over_unix ? "the unix socket" : "TCP");
      std::printf("%-14s %12s %12s %14s %14s\n", "request", "median (us)", "p99 (us)", "median ratio", "p99 ratio");
      for (const auto& s : series) {
        double median = percentile(s.micros, 0.5);
        double p99 = percentile(s.micros, 0.99);
        std::printf("%-14s %12.1f %12.1f %14.2f %14.2f\n", s.name, median, p99, median / base_median, p99 / base_p99);
      }
    }
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing, so rc is still returned.
  std::filesystem::remove_all(root, ec);
  return rc;
}
