#pragma once
// Black-box harness for the built dalu_browser_server: starts it in a private temporary world
// (HOME, DALU_SOCKET_DIR, TMPDIR, a free TCP port, and a PATH on which no real `claude` is
// found), waits for its banner and listeners, talks HTTP to it over TCP and the unix socket, and
// stops it. Whatever it starts it also ends; the temporary directory is removed at the end.
//
//   auto svc = dalu::test::Service::start();
//   auto r = dalu::test::http_request(svc->tcp(), "GET", "/health");
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(svc->stop(SIGTERM), 0);
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_env.hpp"

namespace dalu::test {

// Path of the built server program.
std::string server_binary();

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
std::uint16_t free_port();

using dalu::testing::TempDir;

// The private world of one run: <root>/home, <root>/sock, <root>/tmp and <root>/bin (first on
// PATH; `which` there only looks in <root>/bin, so a real claude elsewhere is never found).
struct World {
  explicit World(const std::filesystem::path& root);
  std::filesystem::path root, home, sock, tmp, bin;
  // Puts an executable shell script `name` with `body` (after "#!/bin/sh\n") into bin.
  void write_script(const std::string& name, const std::string& body) const;
  // The environment of the run: the harness's variables plus `overrides` (nullopt removes one).
  std::vector<std::string> environment(std::uint16_t port,
                                       const std::map<std::string, std::optional<std::string>>& overrides) const;
};

struct RunResult {
  int status = -1;      // exit status, or 128 + signal
  bool signaled = false;
  int signal = 0;
  std::string out, err;
};

// Runs the server with `args` in a fresh world and waits (up to `limit`) for it to end.
RunResult run_to_exit(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

struct Endpoint {
  bool unix_socket = false;
  std::uint16_t port = 0;
  std::string path;
};

// A connected blocking socket to the endpoint, or -1.
int connect_endpoint(const Endpoint& ep);

struct HttpResponse {
  int status = 0;  // 0: no answer (connection closed or timed out)
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
  std::optional<std::string> header(const std::string& name) const;  // first value
  std::size_t count(const std::string& name) const;
};

// One connection to an endpoint, with a receive timeout.
class Connection {
 public:
  // The default wait is wide: a browser launch on a loaded machine takes many seconds, and the
  // service's own limits end every call long before it.
  explicit Connection(const Endpoint& endpoint, std::chrono::milliseconds timeout = std::chrono::seconds(120));
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads one response (without a body when `head` is true); status 0 when none came.
  HttpResponse read_response(bool head = false);
  // Reads until the peer closes or the timeout passes; nullopt on timeout.
  std::optional<std::string> read_until_close();
  // Reads whatever arrives within `wait` (for streams).
  std::string read_some(std::chrono::milliseconds wait);
  int fd() const { return fd_; }

 private:
  bool fill();
  int fd_ = -1;
  std::string buffer_;
};

// "METHOD path HTTP/1.1" with Host: localhost, the given headers, and Content-Length for a body.
std::string build_request(const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          const std::string& body = "");

// One request on a new connection.
HttpResponse http_request(const Endpoint& endpoint, const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          const std::string& body = "");

// Posts the JSON-RPC request `body` to /rpc and reads the answer, making the same call again (up
// to `tries` calls in all) while the answer is a browser launch that ran past the service's
// launch limit. On a loaded machine a launch may take longer than the service allows; the place
// it reserved in the pool is given back, so the same call may succeed a moment later.
HttpResponse rpc_retrying_launch(const Endpoint& endpoint, const std::string& body, int tries = 3,
                                 std::chrono::milliseconds wait = std::chrono::seconds(120));

struct ServiceOptions {
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;  // on top of the harness's environment
  std::optional<std::uint16_t> port;                      // default: a free port
  // Runs after the world exists and before the server starts (fake claude scripts etc).
  std::function<void(const World&)> prepare;
  std::chrono::milliseconds ready_limit = std::chrono::seconds(30);
};

class Service {
 public:
  // Starts the server and waits until the banner is out, both listeners answer and its signal
  // handling is in place (so a stop signal means the orderly shutdown). Returns the
  // running service, or one that has already exited (`running()` false) when the start failed.
  static std::unique_ptr<Service> start(ServiceOptions options = {});
  ~Service();  // SIGKILL if still running; removes the world

  pid_t pid() const { return pid_; }
  bool running();
  std::uint16_t port() const { return port_; }
  // The socket path from the banner (absolute; empty until the banner is out).
  const std::string& socket_path() const { return socket_path_; }
  Endpoint tcp() const { return Endpoint{false, port_, {}}; }
  Endpoint unix_socket() const { return Endpoint{true, 0, socket_path_}; }
  const World& world() const { return *world_; }

  // Sends `signo` and waits up to `limit` for the exit; returns the exit status (128 + signal
  // when killed by one; -1 when it did not end, in which case it is killed).
  int stop(int signo = 15, std::chrono::milliseconds limit = std::chrono::seconds(45));
  int wait_exit(std::chrono::milliseconds limit);
  void signal(int signo) const;

  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far

 private:
  Service() = default;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<World> world_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::uint16_t port_ = 0;
  std::string socket_path_;
};

}  // namespace dalu::test
