#include "service/claude.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "service/config.hpp"
#include "jsonread/utf8.hpp"

extern char** environ;

namespace dalu::service {

namespace {

constexpr const char* kServerName = "dalu_browser";

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

CommandOutcome run_captured(const std::vector<std::string>& argv) {
  CommandOutcome result;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.start_errno = errno;
    return result;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.start_errno = errno;
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    result.start_errno = rc;
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return result;
  }
  result.started = true;

  // Read both streams together so a child filling one pipe never stalls on it.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  result.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

void configure_claude_mcp(std::ostream& out, std::ostream& err) {
  const auto port = mcp_tcp_port();
  const std::string url = "http://localhost:" + std::to_string(port) + "/mcp";

  auto which = run_captured({"which", "claude"});
  if (!which.started || !which.success) {
    err << "Note: Claude CLI not found. Manual MCP setup:\n"
        << "  claude mcp add --transport http " << kServerName << " " << url << "\n"
        << std::flush;
    return;
  }

  auto list = run_captured({"claude", "mcp", "list"});
  std::string listed = list.started ? jsonread::utf8_lossy(list.out) : std::string();
  if (listed.find(kServerName) != std::string::npos) {
    out << "MCP server already configured\n" << std::flush;
    return;
  }

  out << "Configuring MCP server: " << kServerName << " (port: " << port << ")\n" << std::flush;
  auto add = run_captured({"claude", "mcp", "add", "--scope", "user", "--transport", "http", kServerName, url});
  if (!add.started) {
    err << "Warning: Error configuring MCP server: " << std::generic_category().message(add.start_errno) << "\n"
        << std::flush;
  } else if (!add.success) {
    err << "Warning: Failed to configure MCP server: " << jsonread::utf8_lossy(add.err) << "\n" << std::flush;
  } else {
    out << "MCP server configured successfully\n" << std::flush;
  }
}

}  // namespace dalu::service
