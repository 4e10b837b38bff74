/*
 * Runs the built server as a child process inside a private temporary world with its own home,
 * socket, tmp and bin directories. The child gets an environment built only from that world and
 * sends its output to files. Service::start spawns it and polls until the banner shows readiness,
 * both listeners accept connections and /proc shows SIGINT and SIGTERM caught. Connection is a
 * small HTTP/1.1 client over loopback TCP or the server's unix socket, with a receive timeout. Any
 * bytes read beyond one response stay buffered for the next read. Whenever a server is run to exit
 * or a Service is destroyed, its standard error is scanned for sanitizer reports.
 */
#include "service/harness.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#ifndef DALU_SERVER_BINARY
#error "DALU_SERVER_BINARY must name the built server"
#endif

extern char** environ;

#include "support/page_server.hpp"

namespace dalu::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string server_binary() { return DALU_SERVER_BINARY; }

std::uint16_t free_port() { return static_cast<std::uint16_t>(dalu::testing::closed_port()); }

// Every world gets the same four directories. Because bin comes first in the child's PATH, scripts
// written there shadow system tools.
World::World(const fs::path& r) : root(r), home(r / "home"), sock(r / "sock"), tmp(r / "tmp"), bin(r / "bin") {
  for (const auto& d : {home, sock, tmp, bin}) fs::create_directories(d);
  // `which` that only searches our bin directory.
  write_script("which", "PATH='" + bin.string() + "' exec /usr/bin/which \"$@\"\n");
}

// The inner block closes, and so flushes, the file before chmod makes it executable.
void World::write_script(const std::string& name, const std::string& body) const {
  auto p = bin / name;
  {
    std::ofstream f(p);
    f << "#!/bin/sh\n" << body;
  }
  ::chmod(p.c_str(), 0755);
}

// Overrides replace the defaults, and a nullopt value drops the variable; for example {"PATH",
// nullopt} leaves PATH unset. The result is sorted by name because it comes from a std::map.
std::vector<std::string> World::environment(std::uint16_t port,
                                            const std::map<std::string, std::optional<std::string>>& overrides) const {
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.string()},
      {"DALU_SOCKET_DIR", sock.string()},
      {"TMPDIR", tmp.string()},
      {"DALU_BROWSER_MCP_PORT", std::to_string(port)},
      {"PATH", bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
      {"LANG", "C.UTF-8"},
  };
  for (const auto& [k, v] : overrides) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env)
    if (v) out.push_back(k + "=" + *v);
  return out;
}

namespace {

// Standard input reads /dev/null, and stdout and stderr go to fresh files. The child receives
// exactly the given environment and inherits nothing from the test process.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& out_file,
            const fs::path& err_file, const fs::path& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Relative paths (an empty DALU_SOCKET_DIR) land inside the world.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child starts with default signal actions and nothing blocked, whatever the test runner has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags posix_spawn ignores the default set and the mask given above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // argv[0] is also the path that is executed, because posix_spawn does no PATH lookup.
  std::vector<std::string> argv_s = {server_binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The argv and envp arrays need mutable char pointers, and the strings behind them must live
  // until posix_spawn returns.
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn reports its failure as a return value, not through errno.
  if (rc != 0) throw std::runtime_error("cannot start " + server_binary() + ": " + std::strerror(rc));
  return pid;
}

// This reads whatever the file holds now, so on a running server it returns the output written so
// far.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits for `pid` up to `limit`; the decoded status, or nullopt when it still runs.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit, int* raw = nullptr) {
  // The child is polled with WNOHANG every 5 ms, so a zero limit checks once. A normal exit yields
  // its code. A signal yields 128 plus its number, as a shell reports it: SIGKILL gives 137. Other
  // results, and waitpid errors other than EINTR, yield -1.
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (raw) *raw = st;
      if (WIFEXITED(st)) return WEXITSTATUS(st);
      if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
      return -1;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// A sanitizer report in the server's standard error fails the running test, whether or not the
// test looks at the exit status (a server ended by SIGKILL leaves no status to look at).
void expect_no_sanitizer_report(const std::string& err) {
  // The marks are tried in this order and only the first one found is reported. The report runs
  // from the start of its line to the end of standard error, and one failure is added per call.
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error: ",
                           "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer"}) {
    auto at = err.find(mark);
    if (at == std::string::npos) continue;
    auto from = err.rfind('\n', at);
    ADD_FAILURE() << "the server reported a fault:\n" << err.substr(from == std::string::npos ? 0 : from + 1);
    return;
  }
}

// Whether the process has taken over SIGINT and SIGTERM (its main loop runs from then on).
bool catches_stop_signals(pid_t pid) {
  // SigCgt is a hex mask in which signal n is bit n-1: SIGINT (2) is 0x2 and SIGTERM (15) is
  // 0x4000. stoull skips the tab that follows the colon.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    auto bit = [](int signo) { return 1ull << (signo - 1); };
    return (mask & bit(SIGINT)) && (mask & bit(SIGTERM));
  }
  // A process with no readable status file counts as not catching the signals.
  return false;
}

std::string lower(std::string s) {
  // Passing a negative char to tolower is undefined, hence the cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Returns a connected descriptor, or -1. SOCK_CLOEXEC keeps these sockets out of servers spawned
// later. The zeroed address plus strncpy's size-1 bound keep sun_path terminated. TCP always goes
// to 127.0.0.1.
int connect_endpoint(const Endpoint& ep) {
  int fd;
  int rc;
  if (ep.unix_socket) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, ep.path.c_str(), sizeof a.sun_path - 1);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(ep.port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Each run gets a fresh world and its own port.
RunResult run_to_exit(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
                      std::chrono::milliseconds limit) {
  TempDir dir;
  World world(dir.path());
  auto out_file = dir.path() / "stdout", err_file = dir.path() / "stderr";
  pid_t pid = spawn(args, world.environment(free_port(), env), out_file, err_file, dir.path());
  RunResult r;
  int raw = 0;
  auto st = wait_for(pid, limit, &raw);
  // On timeout the child is killed and reaped, and the status reads -1. The signal fields are set
  // only when the child ended on its own.
  if (!st) {
    ::kill(pid, SIGKILL);
    wait_for(pid, 5s);
    r.status = -1;
  } else {
    r.status = *st;
    r.signaled = WIFSIGNALED(raw);
    r.signal = r.signaled ? WTERMSIG(raw) : 0;
  }
  r.out = read_file(out_file);
  r.err = read_file(err_file);
  expect_no_sanitizer_report(r.err);
  return r;
}

// read_response stores header names in lower case, so the query is lowered too and the first match
// wins. count() covers repeated headers.
std::optional<std::string> HttpResponse::header(const std::string& name) const {
  auto n = lower(name);
  for (const auto& [k, v] : headers)
    if (k == n) return v;
  return std::nullopt;
}

std::size_t HttpResponse::count(const std::string& name) const {
  auto n = lower(name);
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == n; }));
}

// Only receives time out: for 1500 ms the timeout is 1 s plus 500000 µs. After that, recv fails,
// and fill() treats the failure like a close. Sending has no timeout.
Connection::Connection(const Endpoint& ep, std::chrono::milliseconds timeout) {
  fd_ = connect_endpoint(ep);
  if (fd_ >= 0) {
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than SIGPIPE.
    // Partial sends continue from the offset.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Appends the bytes of one successful recv. It returns false on close, on timeout or on error.
bool Connection::fill() {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Before the head is complete, a close or timeout returns the response as constructed. Bytes past
// this response stay in buffer_ for the next call.
HttpResponse Connection::read_response(bool head) {
  HttpResponse r;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return r;
  std::string head_text = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  std::istringstream lines(head_text);
  std::string line;
  std::getline(lines, line);
  // "HTTP/1.1 200" is 12 characters; the code starts at offset 9, and atoi stops at the space that
  // follows.
  if (line.size() < 12) return r;
  r.status = std::atoi(line.c_str() + 9);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(lower(line.substr(0, colon)), v);
  }
  // HEAD answers, 1xx, 204 and 304 carry no body, so nothing more is read.
  if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
  if (auto cl = r.header("content-length")) {
    // The body is read until the declared length arrives or the peer stops sending; a short body
    // is kept as received.
    std::size_t len = std::stoul(*cl);
    while (buffer_.size() < len)
      if (!fill()) break;
    r.body = buffer_.substr(0, std::min(len, buffer_.size()));
    buffer_.erase(0, r.body.size());
  } else if (r.header("transfer-encoding") == std::optional<std::string>("chunked")) {
    // Each chunk is a hex size line, the data and a CRLF. For "5\r\nhello\r\n0\r\n\r\n" the first
    // pass needs 1+2+5+2=10 bytes and takes "hello". The zero-size chunk then consumes 5 bytes and
    // ends the loop.
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos)
        if (!fill()) return r;
      std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
      while (buffer_.size() < eol + 2 + size + 2)
        if (!fill()) return r;
      r.body += buffer_.substr(eol + 2, size);
      buffer_.erase(0, eol + 2 + size + 2);
      if (size == 0) break;
    }
  } else {
    // With no length and no chunking, the body is everything received until close or timeout.
    while (fill()) {
    }
    r.body = std::move(buffer_);
    buffer_.clear();
  }
  return r;
}

std::optional<std::string> Connection::read_until_close() {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A reset counts as a close and yields the bytes gathered. A receive timeout yields nullopt.
    if (n == 0 || errno == ECONNRESET) {
      std::string out = std::move(buffer_);
      buffer_.clear();
      return out;
    }
    if (errno == EINTR) continue;
    return std::nullopt;
  }
}

// Gathers what arrives within the total wait, plus anything already buffered. It stops early once
// the peer closes.
std::string Connection::read_some(std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (!fill()) break;
  }
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

// A Host header is added unless the caller's headers contain one, in any letter case.
// Content-Length is sent only for a non-empty body.
std::string build_request(const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers)
    if (lower(k) == "host") has_host = true;
  if (!has_host) r += "Host: localhost\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n" + body;
  return r;
}

HttpResponse http_request(const Endpoint& ep, const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  // Each call uses a new connection with the default timeout. A failed connect or send yields an
  // empty response.
  Connection c(ep);
  if (!c.connected() || !c.send(build_request(method, target, headers, body))) return {};
  return c.read_response(method == "HEAD");
}

HttpResponse rpc_retrying_launch(const Endpoint& endpoint, const std::string& body, int tries,
                                 std::chrono::milliseconds wait) {
  HttpResponse answer;
  // Each try uses a fresh connection, and tries stop at the first answer without the
  // launch-timeout text. The last answer is returned, and zero tries return an empty one.
  for (int i = 0; i < tries; ++i) {
    Connection c(endpoint, wait);
    if (!c.connected() || !c.send(build_request("POST", "/rpc", {{"Content-Type", "application/json"}}, body))) return {};
    answer = c.read_response();
    if (answer.body.find("Browser launch timed out") == std::string::npos) break;
  }
  return answer;
}

std::unique_ptr<Service> Service::start(ServiceOptions options) {
  std::unique_ptr<Service> s(new Service());
  s->dir_ = std::make_unique<TempDir>();
  s->world_ = std::make_unique<World>(s->dir_->path());
  // The prepare hook runs before the spawn, so scripts it writes are there at start-up.
  if (options.prepare) options.prepare(*s->world_);
  s->port_ = options.port ? *options.port : free_port();
  s->pid_ = spawn(options.args, s->world_->environment(s->port_, options.env), s->dir_->path() / "stdout",
                  s->dir_->path() / "stderr", s->dir_->path());

  auto end = std::chrono::steady_clock::now() + options.ready_limit;
  for (;;) {
    bool alive = s->running();
    std::string out = s->out();
    // The socket path as the banner shows it; a relative one is relative to the world.
    auto at = out.find("Socket:  ");
    // The path is taken once, and only after its whole line is in the file, so a half-written
    // banner is not read.
    if (at != std::string::npos && s->socket_path_.empty() && out.find('\n', at) != std::string::npos) {
      fs::path p = out.substr(at + 9, out.find('\n', at) - at - 9);
      s->socket_path_ = (p.is_absolute() ? p : s->dir_->path() / p).string();
    }
    // A server that has exited is returned as it is; callers check running() and err().
    if (!alive) return s;
    if (out.find("Ready for connections...") != std::string::npos) {
      // With port 0 the system chose the port; only the socket can be checked then.
      Connection u(s->unix_socket(), 1s);
      // Readiness also requires the stop signals to be caught, so a signal sent right after start
      // reaches the server's handler and not the default action.
      if (u.connected() && (s->port_ == 0 || Connection(s->tcp(), 1s).connected()) && catches_stop_signals(s->pid_))
        return s;
    }
    // When the limit passes, the service is returned unready rather than as an error.
    if (std::chrono::steady_clock::now() >= end) return s;
    std::this_thread::sleep_for(10ms);
  }
}

Service::~Service() {
#ifdef DALU_TEST_LEAK_CHECK
  // An orderly end lets the leak checker look at the server's heap as well.
  if (running()) {
    ::kill(pid_, SIGTERM);
    wait_exit(10s);
  }
#endif
  // Any process still alive is killed and reaped so that no zombie remains. Its standard error is
  // then scanned even though it leaves no status to check.
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_for(pid_, 10s);
  }
  expect_no_sanitizer_report(err());
}

// A pid can be reaped only once, so the first status seen is cached, and later calls answer from
// it without calling waitpid.
bool Service::running() {
  if (status_) return false;
  if (auto st = wait_for(pid_, 0ms)) {
    status_ = *st;
    return false;
  }
  return true;
}

void Service::signal(int signo) const { ::kill(pid_, signo); }

// Returns -1 when the limit passes while the server still runs.
int Service::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  if (auto st = wait_for(pid_, limit)) {
    status_ = *st;
    return *st;
  }
  return -1;
}

// An already ended server returns its cached status. If the server outlives the limit, it is
// killed, reaped, and -1 is returned.
int Service::stop(int signo, std::chrono::milliseconds limit) {
  if (!running()) return *status_;
  ::kill(pid_, signo);
  int st = wait_exit(limit);
  if (st == -1 && running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
    return -1;
  }
  return st;
}

// Each call rereads the whole file from the start.
std::string Service::out() const { return read_file(dir_->path() / "stdout"); }
std::string Service::err() const { return read_file(dir_->path() / "stderr"); }

}  // namespace dalu::test
