#include "service/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include "events/events.hpp"
#include "events/log_bridge.hpp"
#include "http/server.hpp"
#include "logsink/logger.hpp"
#include "service/app.hpp"
#include "service/claude.hpp"
#include "service/config.hpp"

namespace dalu::service {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr const char* kTarget = "dalu_browser::server";
constexpr auto kDestroyLimit = std::chrono::seconds(30);
// After the limit, how long the cancelled destruction may take to unwind before we go on.
constexpr auto kUnwindLimit = std::chrono::seconds(5);

// Creates every missing directory of `dir` for this user alone.
void create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) return;
  create_private_dirs(dir.parent_path() == dir ? std::filesystem::path() : dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

// Makes the socket directory private, or says why the start cannot go on: it must be a directory
// of this user (not a symbolic link to one) and gets mode 0700, since the socket's own mode is
// what limits access only while nobody else controls the directory above it. A directory that
// cannot be opened at all (missing, not a directory) is left to the bind to report.
std::optional<std::string> secure_socket_dir(const std::filesystem::path& dir) {
  const std::string shown = dir.empty() ? std::string(".") : dir.string();
  int fd = ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    struct stat st {};
    if (errno == ELOOP || (errno == ENOTDIR && ::lstat(shown.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
      return "socket directory " + shown + " is a symbolic link";
    return std::nullopt;
  }
  std::optional<std::string> refused;
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    refused = "cannot inspect socket directory " + shown + ": " + std::strerror(errno);
  else if (st.st_uid != ::geteuid())
    refused = "socket directory " + shown + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    refused = "cannot make socket directory " + shown + " private: " + std::strerror(errno);
  ::close(fd);
  return refused;
}

enum class SocketFileState { absent, live, stale, other };

// What sits at the socket path: a socket some process still answers on, a stale one, or
// something that is not a socket at all.
SocketFileState probe_socket_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return SocketFileState::absent;
  if (!S_ISSOCK(st.st_mode)) return SocketFileState::other;
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return SocketFileState::other;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SocketFileState::other;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int e = errno;
  ::close(fd);
  if (rc == 0 || e == EAGAIN || e == EINPROGRESS) return SocketFileState::live;
  if (e == ECONNREFUSED) return SocketFileState::stale;
  return SocketFileState::other;
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool valid = false;
};

FileId file_id(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, true};
}

}  // namespace

std::string banner(const std::string& socket_path, unsigned port, bool visible) {
  std::string b;
  b += "\n";
  b += "Dalu Browser MCP Server\n";
  b += "=======================\n";
  b += "Socket:  " + socket_path + "\n";
  b += "TCP:     localhost:" + std::to_string(port) + "\n";
  b += std::string("Browser: ") + (visible ? "visible" : "headless") + "\n";
  b += "\n";
  b += "Endpoints:\n";
  b += "  GET  /health                          - Health check (JSON)\n";
  b += "  GET  /.well-known/daluservice.json    - Service discovery manifest\n";
  b += "  GET  /openrpc.json                    - OpenRPC specification\n";
  b += "  POST /rpc                             - JSON-RPC 2.0\n";
  b += "  POST /mcp                             - MCP streamable-HTTP\n";
  b += "  GET  /mcp/openrpc                     - OpenRPC document for MCP tools\n";
  b += "  GET  /api/sessions                    - Active browser sessions\n";
  b += "  GET  /api/activity                    - Recent MCP activity\n";
  b += "\n";
  b += "Ready for connections...\n";
  b += "\n";
  return b;
}

std::optional<std::string> run_server(asio::io_context& io, bool visible) {
  // The log sink comes first, behind the event bridge, so that every later step can report.
  auto created = logsink::Logger::create(logsink::LoggerConfig::defaults());
  if (!created) return created.error().to_string();
  std::shared_ptr<logsink::Logger> logger = created.value();
  events::install_log_bridge(logger);
  DALU_EVENT_INFO(kTarget, "Starting Dalu Browser MCP server");

  // A failed start still drains and closes the log sink, so its warnings reach the files.
  auto fail = [&](std::string text) -> std::optional<std::string> {
    logger->shutdown();
    return text;
  };

  // The socket path and its private directory; a socket file left there that nobody answers on
  // is removed so that the bind below can take its place.
  auto socket_path_opt = server_socket_path();
  if (!socket_path_opt) return fail(kHomeMustBeSet);
  const std::string socket_path = *socket_path_opt;
  create_private_dirs(std::filesystem::path(socket_path).parent_path());
  // A socket directory that is not ours is not touched; the start ends after the registration,
  // which runs at every start.
  const auto refused = secure_socket_dir(std::filesystem::path(socket_path).parent_path());
  if (!refused && probe_socket_file(socket_path) == SocketFileState::stale) ::unlink(socket_path.c_str());

  // Register with the claude tool; a failure there is reported and never stops the start.
  configure_claude_mcp(std::cout, std::cerr);
  if (refused) return fail(*refused);

  const std::uint16_t port = mcp_tcp_port();

  // The unix listener. The bound socket is this instance's lock: only once it is held may
  // the pool's start-up sweep remove what earlier runs left. An instance that cannot bind (a
  // live service answers on the socket) changes nothing.
  auto unix_acceptor = std::make_shared<http::UnixAcceptor>(io);
  // Reachable only by this user: the directory is 0700 and the socket is created 0600. A file
  // creation mask that took the owner's bits too is undone (checked: a socket we cannot set
  // right is a failed start).
  if (auto ec = http::bind_unix(*unix_acceptor, socket_path, 0600)) return fail(ec.message());
  struct stat sock_st {};
  if (::lstat(socket_path.c_str(), &sock_st) != 0 ||
      ((sock_st.st_mode & 07777) != 0600 && ::chmod(socket_path.c_str(), 0600) != 0))
    return fail("cannot set mode 0600 on socket " + socket_path + ": " + std::strerror(errno));
  const FileId our_socket = file_id(socket_path);
  DALU_EVENT_INFO(kTarget, "MCP server listening on unix:{}", socket_path);

  // The pool and the activity log, created only now that the socket is held: creating the pool
  // sweeps the profile directories earlier runs left.
  front::AppState state;
  browser::PoolConfig pool_config;
  pool_config.default_options.user_agent = std::nullopt;
  pool_config.default_options.chrome_path = std::nullopt;
  pool_config.default_options.viewport_width = browser::kDefaultViewportWidth;
  pool_config.default_options.viewport_height = browser::kDefaultViewportHeight;
  pool_config.default_options.headless = true;
  pool_config.reaper_interval = std::chrono::seconds(60);
  pool_config.idle_timeout = std::chrono::seconds(1800);
  pool_config.max_browsers = 50;
  state.pool = browser::BrowserPool::create(io.get_executor(), pool_config);
  state.activity_log = std::make_shared<browser::ActivityLog>(100);

  // The cancellation tokens (the root stops the MCP transport and the TCP accept loop at
  // shutdown) and the routes every listener serves.
  http::CancellationToken root;
  front::MountContext mount{state, !visible, root.child()};
  auto app = build_app(mount);

  // The TCP listener on the loopback address.
  auto tcp_acceptor = std::make_shared<http::TcpAcceptor>(io);
  if (auto ec = http::bind_tcp(*tcp_acceptor, port)) return fail(ec.message());
  DALU_EVENT_INFO(kTarget, "MCP server also listening on tcp:127.0.0.1:{}", port);

  // The banner says the service is ready, so it comes only once both listeners are bound: an
  // instance that cannot bind never prints it.
  std::cout << banner(socket_path, port, visible) << std::flush;

  // Accept on TCP until the root token is cancelled.
  auto tcp_strand = asio::make_strand(io);
  asio::co_spawn(tcp_strand,
                 http::accept_loop(tcp_acceptor, app,
                                   [](const error_code& ec) { DALU_EVENT_ERROR(kTarget, "TCP accept error: {}", ec.message()); },
                                   root.child()),
                 asio::detached);

  // Accept on the unix socket, then wait for SIGINT or SIGTERM. Signals are taken over only now:
  // during the start-up they still end the process at once. The signal set lives until the
  // process ends, so a second signal during the shutdown is swallowed instead of killing us.
  http::CancellationToken unix_stop;
  auto unix_strand = asio::make_strand(io);
  asio::co_spawn(unix_strand,
                 http::accept_loop(unix_acceptor, app,
                                   [](const error_code& ec) { DALU_EVENT_ERROR(kTarget, "Accept error: {}", ec.message()); },
                                   unix_stop),
                 asio::detached);

  static asio::signal_set* signals = nullptr;  // never destroyed: see above
  signals = new asio::signal_set(io);
  error_code sig_ec;
  signals->add(SIGINT, sig_ec);
  bool sigint_ok = !sig_ec;
  signals->add(SIGTERM, sig_ec);
  if (sig_ec) {
    std::cerr << "Failed to install SIGTERM handler: " << sig_ec.message() << std::endl;
    std::_Exit(1);
  }
  if (sigint_ok) {
    std::promise<int> received;
    auto got = received.get_future();
    signals->async_wait([&received](const error_code& ec, int signo) { received.set_value(ec ? SIGINT : signo); });
    int signo = got.get();
    if (signo == SIGTERM)
      DALU_EVENT_INFO(kTarget, "Received SIGTERM, shutting down...");
    else
      DALU_EVENT_INFO(kTarget, "Received SIGINT, shutting down...");
  } else {
    DALU_EVENT_INFO(kTarget, "Received SIGINT, shutting down...");
  }
  // Later signals are taken by the set and ignored.
  signals->async_wait([](const error_code&, int) {});

  // Shutting down: stop accepting on both listeners and stop the MCP transport.
  // The unix listener stays bound (connections wait unaccepted); the TCP listener is closed.
  unix_stop.cancel();
  root.cancel();
  asio::post(tcp_strand, [tcp_acceptor] {
    error_code ignored;
    tcp_acceptor->close(ignored);
  });

  // Then destroy every browser under the overall limit. Browsers whose close has not
  // finished when the limit passes are killed by the pool, so none outlives the service.
  DALU_EVENT_INFO(kTarget, "destroying all browsers before exit: count={}", state.pool->browser_count());
  state.pool->begin_shutdown();
  auto destroy_strand = asio::make_strand(io);
  auto done = asio::co_spawn(destroy_strand, state.pool->destroy_all(kDestroyLimit), asio::use_future);
  if (done.wait_for(kDestroyLimit + kUnwindLimit) == std::future_status::ready) {
    try {
      done.get();
      DALU_EVENT_INFO(kTarget, "all browsers destroyed cleanly");
    } catch (const std::exception& e) {
      DALU_EVENT_WARN(kTarget, "destroy_all returned error: {}", e.what());
    }
  } else {
    DALU_EVENT_WARN(kTarget, "destroy_all timed out after 30s; some Chrome processes may leak");
  }

  // Remove the socket file, but only if it is still the one we bound: a newer instance may have
  // taken the path since.
  FileId now = file_id(socket_path);
  if (our_socket.valid && now.valid && now.dev == our_socket.dev && now.ino == our_socket.ino)
    ::unlink(socket_path.c_str());

  // The log sink last, so that the shutdown's own events reach the files.
  logger->shutdown();
  return std::nullopt;
}

}  // namespace dalu::service
