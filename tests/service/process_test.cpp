// Black-box tests of the built server: command line, environment, start failures, listeners,
// routes on both endpoints, the guard, signals and the claude registration.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "service/harness.hpp"

namespace dalu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHealth = R"({"service":"dalu_browser","status":"ok","version":"0.1.0"})";
const std::string kVary = "origin, access-control-request-method, access-control-request-headers";

// Builds the exact standard output of a server that has started, for the socket path and port it
// was given. The Running and Registration tests compare all of stdout to it, so a change in the
// banner's spacing or wording has to be made here as well. Example: socket
// "/w/sock/dalu_browser/rpc.sock" and port 8080 give the lines "Socket:
// /w/sock/dalu_browser/rpc.sock" and "TCP:     localhost:8080".
std::string banner_for(const std::string& socket, unsigned port) {
  return "\nDalu Browser MCP Server\n=======================\nSocket:  " + socket + "\nTCP:     localhost:" +
         std::to_string(port) +
         "\nBrowser: headless\n\nEndpoints:\n"
         "  GET  /health                          - Health check (JSON)\n"
         "  GET  /.well-known/daluservice.json    - Service discovery manifest\n"
         "  GET  /openrpc.json                    - OpenRPC specification\n"
         "  POST /rpc                             - JSON-RPC 2.0\n"
         "  POST /mcp                             - MCP streamable-HTTP\n"
         "  GET  /mcp/openrpc                     - OpenRPC document for MCP tools\n"
         "  GET  /api/sessions                    - Active browser sessions\n"
         "  GET  /api/activity                    - Recent MCP activity\n"
         "\nReady for connections...\n\n";
}

// The stderr text printed when no claude is found on PATH. That is the default in every harness
// world, so most exact stderr checks start with it. Start failures expect it ahead of their
// "Server error" line.
std::string note_lines(unsigned port) {
  return "Note: Claude CLI not found. Manual MCP setup:\n  claude mcp add --transport http dalu_browser "
         "http://localhost:" + std::to_string(port) + "/mcp\n";
}

// Reads a whole file, or returns "" when it cannot be opened. The wait loops below take "" to mean
// that a pid file is not written yet or that a /proc entry is gone.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A TCP listener the test holds, to make the port taken.
struct TakenPort {
  int fd = -1;
  std::uint16_t port = 0;
  // Binding port 0 on loopback makes the kernel choose a free port. listen() then keeps that port
  // occupied for as long as this object lives.
  TakenPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    // getsockname reads back the port the kernel chose; ntohs turns it from network byte order
    // into host order.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Closing the socket frees the port only when the test scope ends, which is after the service
  // has already been made to fail on it.
  ~TakenPort() { ::close(fd); }
};

// ---------------------------------------------------------------- command line and environment

TEST(CommandLine, InformationalAnswersAndRefusals) {
  // Unknown words after --help are ignored. Help is printed, the process exits with status 0 and
  // nothing goes to stderr.
  auto help = run_to_exit({"--help", "extra", "--bogus"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out,
            "dalu_browser_server 0.1.0\n"
            "Dalu Browser MCP daemon \xE2\x80\x94 start the server in the foreground.\n\n"
            "USAGE:\n    dalu_browser_server [OPTIONS]\n\n"
            "OPTIONS:\n    -h, --help       Print this help and exit\n    -V, --version    Print version and exit\n\n"
            "Lifecycle management (start/stop) is handled by the `dalu_browser` CLI.\n");
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(run_to_exit({"-h"}).out, help.out);

  auto version = run_to_exit({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "dalu_browser_server 0.1.0\n");
  EXPECT_EQ(run_to_exit({"--version"}).out, version.out);

  // The server matches arguments exactly. Upper case, combined short flags and an empty argument
  // are all refused with status 2, and the message quotes the argument as given.
  for (std::string arg : {"--HELP", "-hV", ""}) {
    auto r = run_to_exit({arg});
    EXPECT_EQ(r.status, 2) << arg;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dalu_browser_server: unknown argument '" + arg + "'\nTry '--help' for usage.\n");
  }
}

// The version answer exits before anything is made under HOME.
TEST(CommandLine, VersionCreatesNoLogDirectory) {
  TempDir home;
  auto r = run_to_exit({"-V"}, {{"HOME", home.path().string()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(home.path() / "dalu"));
}

TEST(Environment, NoUsableSocketDirectoryNorHome) {
  // A nullopt override removes the variable from the environment. With neither HOME nor a socket
  // directory the server stops with status 1.
  auto r = run_to_exit({}, {{"HOME", std::nullopt}, {"DALU_SOCKET_DIR", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Server error: HOME must be set\n");

  // Values that are not valid UTF-8 get the same refusal as unset ones.
  auto bad = run_to_exit({}, {{"HOME", "/not/utf8\xff"}, {"DALU_SOCKET_DIR", "/neither\xfe"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Server error: HOME must be set\n");
}

// Only DALU_SOCKET_DIR is unusable here, so the socket falls back to
// HOME/dalu/var/sockets/dalu_browser/rpc.sock inside the world's home.
TEST(Environment, SocketUnderHomeWhenDirectoryIsNotUtf8AndPortFallback) {
  auto svc = Service::start({.env = {{"DALU_SOCKET_DIR", "/nowhere\xff"}}});
  ASSERT_TRUE(svc->running()) << svc->err();
  auto sock = svc->world().home / "dalu/var/sockets/dalu_browser/rpc.sock";
  EXPECT_TRUE(fs::is_socket(sock));
  EXPECT_NE(svc->out().find("Socket:  " + sock.string() + "\n"), std::string::npos);
  EXPECT_EQ(svc->stop(SIGTERM), 0);
  // An orderly SIGTERM shutdown removes the socket file the server created.
  EXPECT_FALSE(fs::exists(sock));
}

TEST(Environment, EmptySocketDirectoryMeansRelativeToTheWorkingDirectory) {
  // With an empty directory the banner shows the relative path "dalu_browser/rpc.sock". The unix
  // endpoint still has to answer at that path.
  auto svc = Service::start({.env = {{"DALU_SOCKET_DIR", ""}}});
  ASSERT_TRUE(svc->running()) << svc->err();
  EXPECT_NE(svc->out().find("Socket:  dalu_browser/rpc.sock\n"), std::string::npos);
  EXPECT_EQ(http_request(svc->unix_socket(), "GET", "/health").body, kHealth);
  EXPECT_EQ(svc->stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(svc->socket_path()));
}

TEST(Environment, PortZeroIsShownAsZeroAndTheSystemChooses) {
  // Port 0 is shown in the banner as given, so the tests cannot know the TCP port. Health is
  // therefore checked over the unix socket only.
  auto svc = Service::start({.port = 0});
  ASSERT_TRUE(svc->running()) << svc->err();
  EXPECT_NE(svc->out().find("TCP:     localhost:0\n"), std::string::npos);
  EXPECT_EQ(http_request(svc->unix_socket(), "GET", "/health").body, kHealth);
  EXPECT_EQ(svc->stop(SIGINT), 0);
}

// ---------------------------------------------------------------- start failures and the socket

TEST(Start, TakenTcpPortFailsWithoutTheBanner) {
  // The listener is held for the whole start, so the server's TCP bind fails. wait_exit is used
  // because start() returns a service that has already exited.
  TakenPort taken;
  auto svc = Service::start({.port = taken.port});
  EXPECT_EQ(svc->wait_exit(60s), 1);
  EXPECT_EQ(svc->err(), note_lines(taken.port) + "Server error: Address already in use\n");
  // An empty stdout means no banner was printed, so the server never said it was ready.
  EXPECT_EQ(svc->out(), "");  // it never said it was ready
  // The bound socket stays for the next start.
  EXPECT_TRUE(fs::is_socket(svc->world().sock / "dalu_browser" / "rpc.sock"));
}

// Checks the permissions the server gives what it creates: the socket directory is 0700 and the
// socket file is 0600.
TEST(Start, LiveSocketIsNotTakenOverAndForeignSocketIsNotRemoved) {
  auto first = Service::start();
  ASSERT_TRUE(first->running()) << first->err();
  struct stat st {};
  ASSERT_EQ(::stat(first->world().sock.c_str(), &st), 0);
  struct stat dir_st {}, sock_st {};
  ASSERT_EQ(::stat((first->world().sock / "dalu_browser").c_str(), &dir_st), 0);
  ASSERT_EQ(::stat(first->socket_path().c_str(), &sock_st), 0);
  EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
  EXPECT_EQ(sock_st.st_mode & 0777, 0600u);

  // The second service uses the same socket directory but its own free port. Because the first
  // one's socket is live, it stops with "Address already in use" and the first keeps answering.
  auto second = Service::start({.env = {{"DALU_SOCKET_DIR", first->world().sock.string()}}});
  EXPECT_EQ(second->wait_exit(60s), 1);
  EXPECT_NE(second->err().find("Server error: Address already in use\n"), std::string::npos);
  EXPECT_EQ(second->out(), "");  // a refused instance never says it is ready
  EXPECT_EQ(http_request(first->unix_socket(), "GET", "/health").body, kHealth);

  // Replace the first service's socket file behind its back: at shutdown it must leave the new one.
  ASSERT_EQ(::unlink(first->socket_path().c_str()), 0);
  // Binds a new socket at the same path without listening on it. The path now names a file the
  // first service did not create.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, first->socket_path().c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // An orderly stop still exits 0 and must leave this file alone. The descriptor is closed only
  // after that check.
  EXPECT_EQ(first->stop(SIGTERM), 0);
  EXPECT_TRUE(fs::is_socket(first->socket_path()));
  ::close(fd);
}

TEST(Start, StaleSocketFileIsReplaced) {
  // The bound socket is closed straight away, so the file remains with nothing listening behind
  // it. The server has to replace it and start normally.
  auto svc = Service::start({.prepare = [](const World& w) {
    fs::create_directories(w.sock / "dalu_browser");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, (w.sock / "dalu_browser/rpc.sock").c_str(), sizeof a.sun_path - 1);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);  // the file stays, nothing listens
  }});
  ASSERT_TRUE(svc->running()) << svc->err();
  EXPECT_EQ(http_request(svc->unix_socket(), "GET", "/health").body, kHealth);
  EXPECT_EQ(svc->stop(SIGTERM), 0);
}

TEST(Start, SocketDirectoryIsMadePrivateOrRefused) {
  struct Case {
    const char* name;
    std::function<void(const World&)> prepare;  // makes <sock>/dalu_browser
    std::string refusal;                         // "" when the start succeeds
  };
  // Only root can chown a directory to another uid, so the "another user" case depends on this.
  const bool root = ::geteuid() == 0;
  const std::vector<Case> cases = {
      {"existing 0755 directory", [](const World& w) {
         fs::create_directories(w.sock / "dalu_browser");
         ::chmod((w.sock / "dalu_browser").c_str(), 0755);
       }, ""},
      {"symbolic link to a directory of ours", [](const World& w) {
         fs::create_directories(w.root / "elsewhere");
         ::chmod((w.root / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(w.root / "elsewhere", w.sock / "dalu_browser");
       }, "is a symbolic link"},
      {"directory of another user", [](const World& w) {
         fs::create_directories(w.sock / "dalu_browser");
         ::chmod((w.sock / "dalu_browser").c_str(), 0700);
         ASSERT_EQ(::chown((w.sock / "dalu_browser").c_str(), 65534, 65534), 0);  // nobody
       }, "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is skipped without root. The GTEST_SKIP at the end marks the test as skipped only
    // after the other cases have run.
    if (c.refusal == "belongs to another user" && !root) continue;  // only root can give a directory away
    // The prepare lambda captures `c` by reference. That is valid because start() calls it before
    // this loop iteration ends. The socket root is created first so that each case can place
    // dalu_browser inside it.
    auto svc = Service::start({.prepare = [&](const World& w) {
      fs::create_directories(w.sock);
      c.prepare(w);
    }});
    const fs::path dir = svc->world().sock / "dalu_browser";
    if (c.refusal.empty()) {
      ASSERT_TRUE(svc->running()) << svc->err();
      struct stat st {};
      // lstat does not follow a link. The 07777 mask also requires the setuid, setgid and sticky
      // bits to be clear.
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      ASSERT_EQ(::lstat(svc->socket_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(svc->stop(SIGTERM), 0);
      continue;
    }
    EXPECT_EQ(svc->wait_exit(20s), 1);
    // A refusal prints the note, then the full directory path and the reason. Only the ownership
    // case adds the owner's uid.
    EXPECT_EQ(svc->err(), note_lines(svc->port()) + "Server error: socket directory " + dir.string() + " " + c.refusal +
                              (c.refusal == "belongs to another user" ? " (uid 65534)" : "") + "\n");
    EXPECT_EQ(svc->out(), "");
    // A refused start must not create a socket through the link's target or inside the directory.
    EXPECT_FALSE(fs::exists(svc->world().root / "elsewhere" / "rpc.sock"));
    EXPECT_FALSE(fs::exists(dir / "rpc.sock"));
  }
  if (!root) GTEST_SKIP() << "the directory of another user needs root to be made";
}

TEST(Start, SocketPathTooLongFailsWithTheSystemText) {
  TempDir dir;
  // A name of 120 characters under the temporary directory, plus "/dalu_browser/rpc.sock", is
  // longer than sun_path in sockaddr_un. The bind fails with the system's text for that error. The
  // leading "\n" in the search stands for the end of the note line before it.
  std::string deep = (dir.path() / std::string(120, 'd')).string();
  auto r = run_to_exit({}, {{"DALU_SOCKET_DIR", deep}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\nServer error: File name too long\n"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------- routes on both endpoints

class Running : public ::testing::Test {
 protected:
  // All Running tests share one service. release() hands ownership to a static raw pointer, which
  // TearDownTestSuite stops and deletes.
  static void SetUpTestSuite() {
    svc_ = Service::start().release();
    ASSERT_TRUE(svc_->running()) << svc_->err();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(svc_->stop(SIGTERM), 0);
    delete svc_;
  }
  static Service* svc_;
};
Service* Running::svc_ = nullptr;

// Compares stdout to the banner exactly. With no claude on PATH nothing comes before it.
TEST_F(Running, BannerIsExact) { EXPECT_EQ(svc_->out(), banner_for(svc_->socket_path(), svc_->port())); }

TEST_F(Running, FixedRoutesAndStandardAnswersAreTheSameOnBothEndpoints) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string content_type;  // "" when none
  };
  // The query string is ignored, while a trailing slash or upper-case letters give 404. A wrong
  // method gives 405. Only the OAuth discovery 404 has a JSON body; the other 404 and 405 answers
  // have no body and no content type.
  const std::vector<Case> cases = {
      {"GET", "/health", 200, kHealth, "application/json"},
      {"GET", "/health?x=1", 200, kHealth, "application/json"},
      {"GET", "/.well-known/daluservice.json", 200,
       "{\"description\":\"Dalu Browser MCP server daemon \xE2\x80\x94 headless browser automation via Chrome\","
       "\"name\":\"dalu_browser\",\"protocol\":\"openrpc\",\"socket\":\"rpc\",\"title\":\"Dalu Browser Server\","
       "\"version\":\"0.1.0\"}",
       "application/json"},
      {"GET", "/.well-known/oauth-authorization-server", 404,
       R"({"error":"not_found","error_description":"This server does not require authentication"})", "application/json"},
      {"GET", "/api", 404, "", ""},
      {"GET", "/health/", 404, "", ""},
      {"GET", "/HEALTH", 404, "", ""},
      {"POST", "/health", 405, "", ""},
      {"DELETE", "/.well-known/daluservice.json", 405, "", ""},
  };
  for (const auto& c : cases) {
    // Each case runs against TCP and against the unix socket, so the two listeners have to answer
    // identically.
    for (const Endpoint& ep : {svc_->tcp(), svc_->unix_socket()}) {
      SCOPED_TRACE(c.method + " " + c.target + (ep.unix_socket ? " (unix)" : " (tcp)"));
      auto r = http_request(ep, c.method, c.target);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("content-type").value_or(""), c.content_type);
      EXPECT_EQ(r.header("access-control-allow-origin"), "*");
      EXPECT_EQ(r.header("access-control-expose-headers"), "*");
      // Requires exactly one Vary header even on error answers, not one per layer.
      EXPECT_EQ(r.count("vary"), 1u);
      EXPECT_EQ(r.header("vary"), kVary);
      EXPECT_EQ(r.header("allow").has_value(), c.status == 405);
      // A 405 lists the methods the route accepts. The check at 482 requires that no other answer
      // carries an Allow header.
      if (c.status == 405) EXPECT_EQ(r.header("allow"), "GET,HEAD");
      EXPECT_FALSE(r.header("access-control-allow-credentials").has_value());
    }
  }
}

TEST_F(Running, HeadIsGetWithoutBody) {
  for (const Endpoint& ep : {svc_->tcp(), svc_->unix_socket()}) {
    Connection c(ep);
    // HEAD and GET are sent together on one connection. read_response(true) reads no body for the
    // HEAD. If HEAD sent body bytes, they would spoil the parse of the GET answer.
    ASSERT_TRUE(c.send(build_request("HEAD", "/health") + build_request("GET", "/health")));
    auto head = c.read_response(true);
    EXPECT_EQ(head.status, 200);
    // HEAD reports the Content-Length that GET would have, which is the length of kHealth.
    EXPECT_EQ(head.header("content-length"), std::to_string(kHealth.size()));
    EXPECT_EQ(head.header("content-type"), "application/json");
    // Had HEAD carried a body, this would read it as the next answer.
    auto get = c.read_response();
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, kHealth);
  }
}

TEST_F(Running, OptionsIsAnsweredByTheCorsLayer) {
  for (const Endpoint& ep : {svc_->tcp(), svc_->unix_socket()}) {
    // Preflight gets 200 on any path, including an unknown one and a GET-only route. The answer
    // allows everything and sends no Access-Control-Max-Age.
    for (std::string target : {"/rpc", "/health", "/nowhere"}) {
      auto r = http_request(ep, "OPTIONS", target,
                            {{"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "x-a, x-b"}});
      EXPECT_EQ(r.status, 200) << target;
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("access-control-allow-origin"), "*");
      EXPECT_EQ(r.header("access-control-allow-methods"), "*");
      EXPECT_EQ(r.header("access-control-allow-headers"), "*");
      EXPECT_EQ(r.count("vary"), 1u);
      EXPECT_EQ(r.header("vary"), kVary);
      EXPECT_FALSE(r.header("access-control-max-age").has_value());
    }
  }
}

TEST_F(Running, LocalOriginGuard) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int tcp_status, unix_status;
  };
  // Origin checks apply on both endpoints, while Host checks apply on TCP only, as the two status
  // columns show. Non-local origins, a "localhost." prefix on another domain and "null" are
  // refused. Localhost names and addresses are accepted with any port and in any letter case,
  // including a bracketed IPv6 address.
  const std::vector<Case> cases = {
      {{{"Origin", "http://evil.example"}}, "GET", 403, 403},
      {{{"Origin", "http://localhost.evil.example"}}, "GET", 403, 403},
      {{{"Origin", "null"}}, "GET", 403, 403},
      {{{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}}, "OPTIONS", 403, 403},
      {{{"Origin", "http://localhost:3000"}}, "GET", 200, 200},
      {{{"Origin", "https://127.0.0.1"}}, "GET", 200, 200},
      {{{"Origin", "http://[::1]:8080"}}, "GET", 200, 200},
      {{{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "POST"}}, "OPTIONS", 200, 200},
      {{{"Host", "evil.example"}}, "GET", 403, 200},
      {{{"Host", "evil.example:8884"}}, "GET", 403, 200},
      {{{"Host", "127.0.0.1:1"}}, "GET", 200, 200},
      {{{"Host", "[::1]"}}, "GET", 200, 200},
      {{{"Host", "LOCALHOST:9"}}, "GET", 200, 200},
  };
  for (const auto& c : cases) {
    // The trace names only the first header of the case, which is the one under test.
    SCOPED_TRACE(c.method + " " + c.headers.front().first + ": " + c.headers.front().second);
    auto t = http_request(svc_->tcp(), c.method, "/health", c.headers);
    auto u = http_request(svc_->unix_socket(), c.method, "/health", c.headers);
    EXPECT_EQ(t.status, c.tcp_status);
    EXPECT_EQ(u.status, c.unix_status);
    // A refused request gets an empty body.
    if (t.status == 403) EXPECT_EQ(t.body, "");
    if (t.status == 200 && c.method == "GET") EXPECT_EQ(t.body, kHealth);
  }
}

TEST_F(Running, Http2PrefaceIsDroppedWithoutAnswer) {
  for (const Endpoint& ep : {svc_->tcp(), svc_->unix_socket()}) {
    Connection c(ep, 30s);
    // Sends the HTTP/2 client preface followed by nine more bytes. read_until_close returning ""
    // means the server closed the connection without writing anything; nullopt would mean the 30 s
    // timeout passed first.
    ASSERT_TRUE(c.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9)));
    auto rest = c.read_until_close();
    ASSERT_TRUE(rest.has_value()) << "connection stayed open";
    EXPECT_EQ(*rest, "");
    // The same client speaking HTTP/1.1 is served.
    EXPECT_EQ(http_request(ep, "GET", "/health").body, kHealth);
  }
}

TEST_F(Running, KeepAliveAndPipelining) {
  for (const Endpoint& ep : {svc_->tcp(), svc_->unix_socket()}) {
    Connection c(ep);
    // Three requests go out in one write, and the answers must come back in that order on the same
    // connection.
    ASSERT_TRUE(c.send(build_request("GET", "/health") + build_request("GET", "/nope") +
                       build_request("GET", "/.well-known/oauth-authorization-server")));
    EXPECT_EQ(c.read_response().status, 200);
    EXPECT_EQ(c.read_response().status, 404);
    EXPECT_EQ(c.read_response().status, 404);
    // Still open for more.
    ASSERT_TRUE(c.send(build_request("GET", "/health")));
    EXPECT_EQ(c.read_response().body, kHealth);
    // "Connection: close" ends it after the answer.
    ASSERT_TRUE(c.send(build_request("GET", "/health", {{"Connection", "close"}})));
    EXPECT_EQ(c.read_response().status, 200);
    // After "Connection: close" the server sends its answer and then closes. read_until_close
    // gives "" because nothing follows the answer.
    EXPECT_EQ(c.read_until_close(), std::optional<std::string>(""));
  }
}

TEST_F(Running, ExpectContinueIsAnswered) {
  Connection c(svc_->tcp());
  // The body is held back until the server sends an interim 100. The POST is then answered 405,
  // because /health accepts only GET and HEAD.
  ASSERT_TRUE(c.send("POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.read_response().status, 100);
  ASSERT_TRUE(c.send("hello"));
  EXPECT_EQ(c.read_response().status, 405);
}

TEST_F(Running, MalformedRequestIsRefusedAndOthersGoOn) {
  Connection c(svc_->tcp(), 30s);
  // A request line with no method, target or version gets 400. A new connection is served normally
  // afterwards.
  ASSERT_TRUE(c.send("GARBAGE\r\n\r\n"));
  auto r = c.read_response();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(http_request(svc_->tcp(), "GET", "/health").body, kHealth);
}

// ---------------------------------------------------------------- signals

TEST(Signals, TermAndIntEndInOrder) {
  for (int signo : {SIGTERM, SIGINT}) {
    auto svc = Service::start();
    ASSERT_TRUE(svc->running()) << svc->err();
    // An open connection does not hold up the shutdown.
    Connection idle(svc->tcp());
    EXPECT_EQ(svc->stop(signo, 60s), 0) << signo;
    EXPECT_FALSE(fs::exists(svc->socket_path()));
    EXPECT_EQ(svc->err(), note_lines(svc->port()));
  }
}

TEST(Signals, DuringStartUpTheyEndTheProcessAtOnce) {
  auto svc = Service::start({.prepare = [](const World& w) {
    // `claude mcp list` blocks until we let it go; it notes its pid first.
    w.write_script("claude", "echo $$ > '" + (w.root / "claude.pid").string() + "'\nexec sleep 30\n");
  }, .ready_limit = 0ms});
  auto pid_file = svc->world().root / "claude.pid";
  // Waits up to 1000 × 10 ms = 10 s for the pid file to be written.
  for (int i = 0; i < 1000 && slurp(pid_file).empty(); ++i) std::this_thread::sleep_for(10ms);
  std::string pid_text = slurp(pid_file);
  ASSERT_FALSE(pid_text.empty());
  svc->signal(SIGINT);
  // A signal during start-up ends the process by the signal itself: 128 + SIGINT, so 130 on Linux,
  // not the 0 of an orderly stop.
  EXPECT_EQ(svc->wait_exit(60s), 128 + SIGINT);
  // The command, in a group of its own, ends with the service.
  const std::string claude_stat = "/proc/" + pid_text.substr(0, pid_text.find('\n')) + "/stat";
  // Waits up to 3000 × 10 ms = 30 s until the claude process is gone (stat reads as "") or is a
  // zombie. In /proc/<pid>/stat the state "Z" follows the parenthesised command name.
  for (int i = 0; i < 3000 && !slurp(claude_stat).empty() && slurp(claude_stat).find(") Z ") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  const std::string stat = slurp(claude_stat);
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  ::kill(std::stoi(pid_text), SIGKILL);
  // The server is stopped before it binds, so no socket file and no banner exist.
  EXPECT_FALSE(fs::exists(svc->world().sock / "dalu_browser" / "rpc.sock"));
  EXPECT_EQ(svc->out(), "");
}

// Processes whose command line mentions `needle` (browsers name their profile directory there).
std::vector<int> processes_mentioning(const std::string& needle) {
  std::vector<int> pids;
  // Only directories in /proc with all-digit names are processes. cmdline separates arguments with
  // NUL bytes, but find still matches inside a single argument. A process that exits before it is
  // read gives "" and is not counted.
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = slurp(e.path() / "cmdline");
    if (cmdline.find(needle) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// rfind(prefix, 0) == 0 is a prefix test. The error_code overload makes a missing or unreadable
// directory give false instead of throwing.
bool has_brovik_entries(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("brovik-", 0) == 0) return true;
  return false;
}

std::string create_browser(const Endpoint& ep) {
  // Returns the raw JSON-RPC body. rpc_retrying_launch repeats the call when a browser launch ran
  // past the service's launch limit.
  return rpc_retrying_launch(ep, R"({"jsonrpc":"2.0","id":1,"method":"browser_create","params":{}})").body;
}

TEST(Signals, ShutdownDestroysEveryBrowserAndASecondSignalDoesNotCutItShort) {
  for (bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "SIGINT twice" : "SIGTERM");
    auto svc = Service::start();
    ASSERT_TRUE(svc->running()) << svc->err();
    for (const Endpoint& ep : {svc->tcp(), svc->unix_socket()})
      EXPECT_NE(create_browser(ep).find("\"browser_id\""), std::string::npos);
    const std::string tmp = svc->world().tmp.string();
    // A browser profile named "brovik-..." appears in the world's TMPDIR, and browser processes
    // name that directory on their command lines.
    EXPECT_TRUE(has_brovik_entries(tmp));
    EXPECT_FALSE(processes_mentioning(tmp).empty());
    int status;
    if (twice) {
      // The second SIGINT comes 20 ms after the first, while the shutdown is already running. The
      // exit must still be 0, with every profile and browser process gone.
      svc->signal(SIGINT);
      std::this_thread::sleep_for(20ms);
      status = svc->stop(SIGINT, 45s);
    } else {
      status = svc->stop(SIGTERM, 45s);
    }
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(svc->socket_path()));
    EXPECT_FALSE(has_brovik_entries(tmp));
    // Browser processes may take a moment to exit after the server does, so this waits up to 30 s.
    for (int i = 0; i < 3000 && !processes_mentioning(tmp).empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(processes_mentioning(tmp).empty());
  }
}

// The "brovik-" entries of a temporary directory.
std::vector<fs::path> brovik_entries(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("brovik-", 0) == 0) found.push_back(e.path());
  return found;
}

TEST(Start, ASecondInstanceLeavesTheFirstOnesBrowsersAlone) {
  auto first = Service::start();
  ASSERT_TRUE(first->running()) << first->err();
  const std::string created = create_browser(first->unix_socket());
  auto at = created.find("\"browser_id\":\"");
  ASSERT_NE(at, std::string::npos) << created;
  // The 14 skips the characters of "\"browser_id\":\"", and the next 36 are taken as the id. The
  // assertion that follows requires that exactly one entry exists and that it is named "brovik-"
  // plus those characters.
  const std::string id = created.substr(at + 14, 36);
  const fs::path tmp = first->world().tmp;
  ASSERT_EQ(brovik_entries(tmp), std::vector<fs::path>{tmp / ("brovik-" + id)});

  // The browser is still whole when it can open a page.
  auto page_opens = [&] {
    // Opening a page in the browser shows that the browser process and its profile are still
    // usable.
    auto r = http_request(first->unix_socket(), "POST", "/rpc", {{"Content-Type", "application/json"}},
                          R"({"jsonrpc":"2.0","id":2,"method":"page_create","params":{"browser_id":")" + id + R"("}})");
    return r.body.find("\"page_id\"") != std::string::npos;
  };

  // Same socket and temporary directory: refused before it touches anything.
  auto second = Service::start({.env = {{"DALU_SOCKET_DIR", first->world().sock.string()}, {"TMPDIR", tmp.string()}}});
  EXPECT_EQ(second->wait_exit(60s), 1);
  EXPECT_NE(second->err().find("Server error: Address already in use\n"), std::string::npos) << second->err();
  EXPECT_EQ(brovik_entries(tmp).size(), 1u);
  EXPECT_TRUE(page_opens());

  // Its own socket, the same temporary directory: it starts, and its sweep spares the profile of
  // a browser that still runs.
  auto third = Service::start({.env = {{"TMPDIR", tmp.string()}}});
  ASSERT_TRUE(third->running()) << third->err();
  EXPECT_EQ(brovik_entries(tmp).size(), 1u);
  EXPECT_TRUE(page_opens());
  EXPECT_EQ(third->stop(SIGTERM), 0);

  EXPECT_EQ(first->stop(SIGTERM), 0);
  // Only the first service's own stop removes its profile.
  EXPECT_TRUE(brovik_entries(tmp).empty());
}

// ---------------------------------------------------------------- claude registration

struct ClaudeCase {
  const char* name;
  // The body of the script follows the harness's "#!/bin/sh" line and a logging prefix.
  std::string script;  // body of the fake claude; "" for none on PATH
  std::string out_before_banner;
  std::string err;
  bool add_runs;
};

class Registration : public ::testing::TestWithParam<ClaudeCase> {};

TEST_P(Registration, MessagesAndCommands) {
  const auto& c = GetParam();
  auto svc = Service::start({.prepare = [&](const World& w) {
    if (c.script.empty()) return;
    // Every call is logged with its arguments and whether its standard input was at its end.
    w.write_script("claude", "if read -r line; then in=data; else in=eof; fi\n"
                             "echo \"$* stdin=$in\" >> '" + (w.root / "calls").string() + "'\n" + c.script);
  }});
  ASSERT_TRUE(svc->running()) << svc->err();
  const std::string url = "http://localhost:" + std::to_string(svc->port()) + "/mcp";
  // Replaces every {port} and {url} in a case's text with the port and /mcp URL of this service.
  auto expand = [&](std::string s) {
    for (std::size_t p; (p = s.find("{port}")) != std::string::npos;) s.replace(p, 6, std::to_string(svc->port()));
    for (std::size_t p; (p = s.find("{url}")) != std::string::npos;) s.replace(p, 5, url);
    return s;
  };
  // Registration messages come first in stdout, followed immediately by the banner.
  EXPECT_EQ(svc->out(), expand(c.out_before_banner) + banner_for(svc->socket_path(), svc->port()));
  EXPECT_EQ(svc->err(), expand(c.err));
  std::string calls = slurp(svc->world().root / "calls");
  if (!c.script.empty()) {
    // `mcp list` always runs first. `mcp add` follows with user scope and the service's URL only
    // in cases that set add_runs.
    std::string expected = "mcp list stdin=eof\n";
    if (c.add_runs) expected += "mcp add --scope user --transport http dalu_browser " + url + " stdin=eof\n";
    EXPECT_EQ(calls, expected);
  }
  EXPECT_EQ(svc->stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Claude, Registration,
    ::testing::Values(
        ClaudeCase{"absent", "", "", "Note: Claude CLI not found. Manual MCP setup:\n  claude mcp add --transport http dalu_browser {url}\n", false},
        ClaudeCase{"listed", "[ \"$2\" = list ] && echo 'other_dalu_browser_x: http://elsewhere/mcp'\nexit 0\n",
                   "MCP server already configured\n", "", false},
        ClaudeCase{"added", "exit 0\n", "Configuring MCP server: dalu_browser (port: {port})\nMCP server configured successfully\n", "", true},
        ClaudeCase{"list_fails_add_ok", "[ \"$2\" = list ] && { echo 'dalu_browser' >&2; exit 3; }\nexit 0\n",
                   "Configuring MCP server: dalu_browser (port: {port})\nMCP server configured successfully\n", "", true},
        ClaudeCase{"add_fails", "[ \"$2\" = add ] && { echo 'boom' >&2; echo 'out ignored'; exit 1; }\nexit 0\n",
                   "Configuring MCP server: dalu_browser (port: {port})\n", "Warning: Failed to configure MCP server: boom\n\n", true},
        ClaudeCase{"add_killed", "[ \"$2\" = add ] && kill -9 $$\nexit 0\n",
                   "Configuring MCP server: dalu_browser (port: {port})\n", "Warning: Failed to configure MCP server: \n", true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(RegistrationStart, AHungClaudeIsEndedAndTheServiceStarts) {
  // Every call hangs (as while waiting for a login) in a child of its own, noting its pid.
  auto svc = Service::start({.prepare = [](const World& w) {
    // Each call puts sleep 600 in the background, appends that child's pid to the file, and waits.
    // The server stops each call after 5000 ms, and ready_limit is 60 s so that both waits fit.
    w.write_script("claude", "sleep 600 &\necho $! >> '" + (w.root / "pids").string() + "'\nwait\n");
  }, .ready_limit = 60s});
  ASSERT_TRUE(svc->running()) << svc->err();
  const std::string line = " did not finish within 5000 ms and was stopped\n";
  // The list that timed out still leads to an add attempt, and that add also times out. The
  // resulting failure warning has empty text.
  EXPECT_EQ(svc->err(), "Warning: `claude mcp list`" + line + "Warning: `claude mcp add`" + line +
                            "Warning: Failed to configure MCP server: \n");
  EXPECT_EQ(svc->out(), "Configuring MCP server: dalu_browser (port: " + std::to_string(svc->port()) + ")\n" +
                            banner_for(svc->socket_path(), svc->port()));
  // What the hung commands started went with them.
  std::istringstream pids(slurp(svc->world().root / "pids"));
  int count = 0;
  // One pid is recorded per call, so exactly two are expected. Each has to be gone or a zombie,
  // showing that the background child was ended along with its command.
  for (int pid; pids >> pid; ++count) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << pid;
  }
  EXPECT_EQ(count, 2);
  EXPECT_EQ(svc->stop(SIGTERM), 0);
}

TEST(RegistrationStart, ClaudeFoundButNotStartable) {
  // `which` finds it, but its interpreter is missing: list counts as empty and the add cannot start.
  auto svc = Service::start({.prepare = [](const World& w) {
    // The file is executable, so a lookup on PATH finds it. Starting it fails because the
    // interpreter in its first line does not exist.
    std::ofstream f(w.bin / "claude");
    f << "#!/nonexistent/interpreter\n";
    f.close();
    ::chmod((w.bin / "claude").c_str(), 0755);
  }});
  ASSERT_TRUE(svc->running()) << svc->err();
  // The failed list is taken as empty, and the add that cannot be started produces one warning
  // with the system's text for a missing file.
  EXPECT_EQ(svc->err(), "Warning: Error configuring MCP server: No such file or directory\n");
  // rfind(..., 0) == 0 checks that stdout begins with the configuring line.
  EXPECT_EQ(svc->out().rfind("Configuring MCP server: dalu_browser (port: " + std::to_string(svc->port()) + ")\n", 0), 0u);
  EXPECT_EQ(svc->stop(SIGTERM), 0);
}

}  // namespace
}  // namespace dalu::test
