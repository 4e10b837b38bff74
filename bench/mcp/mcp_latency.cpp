// Latency of a cheap MCP tool call, `browser_list` through POST /mcp (answered as a one-event
// server-sent-event stream), against GET /health, both on one keep-alive TCP connection to the
// built service. The service runs with a private HOME, socket directory and TMPDIR on a free
// loopback port; the two requests alternate; median and p99 of each are printed with the ratio.
// With "unix" the same runs over the service's unix socket instead.
//
//   mcp_latency [calls=2000] [unix]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quantile.hpp"
#include "support/page_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One HTTP/1.1 client connection that reads Content-Length and chunked bodies.
class Connection {
 public:
  // Connects to the loopback address on port; on failure fd_ ends as -1. TCP_NODELAY sends each
  // small request at once instead of holding it back to merge with later writes.
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    open(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // Connects to a unix socket; snprintf cuts a path longer than sun_path instead of writing past
  // it.
  explicit Connection(const std::string& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    open(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // False when the socket could not be created or connect failed.
  bool ok() const { return fd_ >= 0; }

  // Sends `request` and reads the whole response; the status, or nothing on a broken connection.
  std::optional<int> exchange(const std::string& request, std::string* body = nullptr) {
    // A send shorter than the request counts as a broken connection.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return std::nullopt;
    }
    std::size_t head_end;
    // in_ may already hold bytes read past the previous response, so the search starts there and
    // more is read only while no blank line ends the head.
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    // Lowercasing the head lets the header searches below match any capitalisation; erasing it
    // leaves in_ starting at the body.
    const std::string head = lower(in_.substr(0, head_end));
    in_.erase(0, head_end + 4);
    // The status follows the 9 characters of "HTTP/1.1 ": "http/1.1 200 ok" gives 200.
    const int status = std::atoi(head.c_str() + 9);
    std::string content;
    // Each chunk is a hex size line, the data and a CRLF: for "1a\r\n" it waits for 4 + 26 + 2
    // bytes, keeps the 26 and erases all 32. A size of 0 ends the body.
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::size_t line_end;
        while ((line_end = in_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        // strtoul stops at the first non-hex character, such as the CR ending the size line.
        const std::size_t size = std::strtoul(in_.c_str(), nullptr, 16);
        while (in_.size() < line_end + 2 + size + 2) {
          if (!fill()) return std::nullopt;
        }
        content.append(in_, line_end + 2, size);
        in_.erase(0, line_end + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      // Without a Content-Length the body is taken as empty.
      std::size_t length = 0;
      if (auto at = head.find("content-length:"); at != std::string::npos) {
        // 15 is the length of "content-length:"; strtoul skips the spaces after it.
        length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
      }
      while (in_.size() < length) {
        if (!fill()) return std::nullopt;
      }
      content = in_.substr(0, length);
      in_.erase(0, length);
    }
    if (body) *body = std::move(content);
    return status;
  }

 private:
  void open(const sockaddr* addr, socklen_t len) {
    if (::connect(fd_, addr, len) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // Appends up to 16 KiB from one recv; false when the peer has closed (0) or on an error.
  bool fill() {
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  // Received bytes not yet consumed, kept across exchanges on the keep-alive connection.
  std::string in_;
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const bool over_unix = argc > 2 && std::string_view(argv[2]) == "unix";

  // mkdtemp fills in the XXXXXX in place and creates the directory; every file of the run lives
  // under it and is removed at the end.
  char dir_template[] = "/tmp/dalu-mcp-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const fs::path root = dir_template;
  for (const char* sub : {"home", "sock", "tmp"}) fs::create_directories(root / sub);
  const int port = dalu::testing::closed_port();

  // The service sees only these variables; with PATH empty of a `claude` tool it skips registration.
  std::vector<std::string> env = {
      "HOME=" + (root / "home").string(),       "DALU_SOCKET_DIR=" + (root / "sock").string(),
      "TMPDIR=" + (root / "tmp").string(),      "PATH=" + (root / "tmp").string(),
      "DALU_BROWSER_MCP_PORT=" + std::to_string(port),
  };
  // posix_spawn takes a null-terminated array of pointers into the strings of env, which must
  // outlive the call.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = DALU_SERVER_BINARY;
  char* args[] = {binary.data(), nullptr};
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  // The service's output goes to /dev/null so it does not mix with the printed figures.
  posix_spawn_file_actions_addopen(&io, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&io, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn reports failure through its return value, not through errno.
  const int spawned = posix_spawn(&pid, binary.c_str(), &io, nullptr, args, envp.data());
  posix_spawn_file_actions_destroy(&io);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
    fs::remove_all(root);
    return 1;
  }

  std::optional<Connection> conn;
  // Up to 500 attempts 20 ms apart, about 10 s, for the service to start listening; each emplace
  // destroys the previous connection, closing its socket.
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (over_unix) {
      conn.emplace((root / "sock" / "dalu_browser" / "rpc.sock").string());
    } else {
      conn.emplace(port);
    }
    if (conn->ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const std::string call_body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"browser_list","arguments":{}}})";
  struct Series {
    const char* name;
    std::string request;
    std::vector<double> micros;
  };
  // series[0] is /health and series[1] the MCP call; the checks and ratios below rely on that
  // order.
  std::vector<Series> series = {
      {"GET /health", "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n", {}},
      {"MCP browser_list",
       "POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
       "Accept: application/json, text/event-stream\r\nContent-Length: " +
           std::to_string(call_body.size()) + "\r\n\r\n" + call_body,
       {}},
  };

  int rc = 0;
  if (!conn->ok()) {
    std::fprintf(stderr, "the service did not come up\n");
    rc = 1;
  } else {
    std::string body;
    // The first call checks the answer: status 200 and a list naming no browsers, as a fresh
    // service has none. A broken connection fails too, since an empty optional is not 200.
    if (conn->exchange(series[1].request, &body) != 200 || body.find("No active browsers (0/50 max)") == std::string::npos) {
      std::fprintf(stderr, "unexpected browser_list answer: %s\n", body.c_str());
      rc = 1;
    }
    // 200 untimed rounds of both requests warm the connection and the service; their statuses are
    // not checked.
    for (int i = 0; i < 200 && rc == 0; ++i) {
      for (auto& s : series) conn->exchange(s.request);
    }
    for (int i = 0; i < calls && rc == 0; ++i) {
      for (auto& s : series) {
        const auto start = Clock::now();
        const auto status = conn->exchange(s.request);
        const auto end = Clock::now();
        // A failure leaves the pair and rc stops the outer loop; value_or(0) prints 0 for a broken
        // connection.
        if (status != 200) {
          std::fprintf(stderr, "%s failed (status %d)\n", s.name, status.value_or(0));
          rc = 1;
          break;
        }
        s.micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      }
    }
  }
  // The connection is closed before SIGTERM, and waitpid reaps the service before its directories
  // are removed.
  conn.reset();
  ::kill(pid, SIGTERM);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  fs::remove_all(root);
  if (rc != 0) return rc;

  // Ratios are taken against /health, so its own row shows 1.00.
  const double health_median = dalu::bench::quantile(series[0].micros, 0.5);
  const double health_p99 = dalu::bench::quantile(series[0].micros, 0.99);
  std::printf("%d calls each, alternating, one keep-alive connection over %s\n", calls,
              over_unix ? "the unix socket" : "TCP");
  std::printf("%-18s %12s %12s %14s %12s\n", "request", "median (us)", "p99 (us)", "median ratio", "p99 ratio");
  for (const auto& s : series) {
    const double median = dalu::bench::quantile(s.micros, 0.5);
    const double p99 = dalu::bench::quantile(s.micros, 0.99);
    std::printf("%-18s %12.1f %12.1f %14.2f %12.2f\n", s.name, median, p99, median / health_median, p99 / health_p99);
  }
  const double mcp_median = dalu::bench::quantile(series[1].micros, 0.5);
  // Met only when the MCP median is under 1000 us and at most twice the /health median.
  std::printf("goal (MCP median under 1000 us and within 2x of /health): %s\n",
              mcp_median < 1000.0 && mcp_median <= 2.0 * health_median ? "met" : "NOT met");
  return 0;
}
