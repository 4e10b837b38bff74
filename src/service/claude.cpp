#include "service/claude.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// A command runs in a group of its own, which a stop signal from the terminal does not reach.
// During start-up such a signal ends the service at once; while a command runs, it ends the
// command's group first, so no command outlives the service.
volatile sig_atomic_t running_group = 0;

extern "C" void end_group_then_die(int signo) {
  if (running_group > 0) ::kill(-static_cast<pid_t>(running_group), SIGKILL);
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

class StopSignalsEndGroup {
 public:
  StopSignalsEndGroup() {
    for (int i = 0; i < 2; ++i) {
      struct sigaction now {};
      // Only the default action (ending the process) is replaced; a signal someone ignores or
      // handles stays theirs.
      if (::sigaction(kSignals[i], nullptr, &saved_[i]) != 0 || saved_[i].sa_handler != SIG_DFL) continue;
      now.sa_handler = end_group_then_die;
      sigemptyset(&now.sa_mask);
      replaced_[i] = ::sigaction(kSignals[i], &now, nullptr) == 0;
    }
  }
  ~StopSignalsEndGroup() {
    running_group = 0;
    for (int i = 0; i < 2; ++i)
      if (replaced_[i]) ::sigaction(kSignals[i], &saved_[i], nullptr);
  }
  StopSignalsEndGroup(const StopSignalsEndGroup&) = delete;
  StopSignalsEndGroup& operator=(const StopSignalsEndGroup&) = delete;
  void watch(pid_t group) { running_group = group; }

 private:
  static constexpr int kSignals[2] = {SIGINT, SIGTERM};
  struct sigaction saved_[2] {};
  bool replaced_[2] = {false, false};
};

}  // namespace

CommandOutcome run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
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
  // A group of its own, so that a command past its limit is ended with whatever it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  StopSignalsEndGroup stop_signals;
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    result.start_errno = rc;
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return result;
  }
  result.started = true;
  stop_signals.watch(pid);

  // Read both streams together so a child filling one pipe never stalls on it, and watch the
  // process (its pidfd turns readable when it exits) so that the limit covers the wait for its
  // end too; without a pidfd its exit is checked at short intervals. It is not reaped before the
  // end: until then its group id cannot be taken by another process.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  bool exited = false;
  auto check_exit = [&] {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 ? info.si_pid == pid
                                                                                         : errno == ECHILD)
      exited = true;
  };
  char buf[8192];
  for (;;) {
    if (!exited && pidfd < 0) check_exit();
    if (open_count == 0 && exited) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      // Past its limit (a process that left its output open counts too): the group goes.
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    const long long wait_ms = pidfd < 0 && !exited ? std::min<long long>(left, 20) : left;
    int n = ::poll(fds, 3, static_cast<int>(wait_ms));
    if (n < 0) {
      if (errno == EINTR) continue;
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fds[i].fd);
        --open_count;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      check_exit();
      if (exited) close_fd(fds[2].fd);
    }
  }
  for (auto& f : fds) close_fd(f.fd);

  // Once reaped, its pid may name another group.
  stop_signals.watch(0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  result.success = !result.timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

void configure_claude_mcp(std::ostream& out, std::ostream& err, std::chrono::milliseconds limit) {
  const auto port = mcp_tcp_port();
  const std::string url = "http://localhost:" + std::to_string(port) + "/mcp";
  // A command past its limit has been ended; it then counts as one that failed.
  auto run = [&](const std::vector<std::string>& argv, const char* shown) {
    auto outcome = run_captured(argv, limit);
    if (outcome.timed_out)
      err << "Warning: `" << shown << "` did not finish within " << limit.count() << " ms and was stopped\n"
          << std::flush;
    return outcome;
  };

  auto which = run({"which", "claude"}, "which claude");
  if (!which.started || !which.success) {
    err << "Note: Claude CLI not found. Manual MCP setup:\n"
        << "  claude mcp add --transport http " << kServerName << " " << url << "\n"
        << std::flush;
    return;
  }

  auto list = run({"claude", "mcp", "list"}, "claude mcp list");
  std::string listed = list.started ? jsonread::utf8_lossy(list.out) : std::string();
  if (listed.find(kServerName) != std::string::npos) {
    out << "MCP server already configured\n" << std::flush;
    return;
  }

  out << "Configuring MCP server: " << kServerName << " (port: " << port << ")\n" << std::flush;
  auto add = run({"claude", "mcp", "add", "--scope", "user", "--transport", "http", kServerName, url}, "claude mcp add");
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
