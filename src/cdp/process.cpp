#include "cdp/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking/blocking.hpp"

extern char** environ;

namespace asio = boost::asio;

namespace dalu::cdp {
namespace {

// A descriptor at 10 or above, close-on-exec, so the child's dup2 onto 3 and 4 never meets it.
int lift(int fd) {
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return lifted;
}

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

Expected<std::unique_ptr<Process>, std::string> Process::spawn(const std::string& executable,
                                                               const std::vector<std::string>& args,
                                                               int& read_fd, int& write_fd) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return unexpected(os_error(errno));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    return unexpected(os_error(err));
  }
  for (int* fd : {&to_child[0], &to_child[1], &from_child[0], &from_child[1]}) *fd = lift(*fd);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 3);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 4);
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return unexpected(os_error(rc));
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  write_fd = to_child[1];
  read_fd = from_child[0];
  return std::unique_ptr<Process>(new Process(pid, pidfd));
}

Process::~Process() {
  kill();
  if (!reaped_) {
    // Killed but not gone yet: the kernel may take a while to tear a large browser down. Its pid
    // stays ours until reaped, so the reaping can wait elsewhere.
    blocking::post([pid = pid_] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Process::try_reap() {
  if (reaped_) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == ECHILD) reaped_ = true;
    return reaped_;
  }
  if (info.si_pid != pid_) return false;  // still running
  // It has exited but is not reaped yet, so its group id cannot have been reused: helpers
  // (renderers, zygote) still in the group go with it.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return true;
}

bool Process::running() {
  std::lock_guard lock(mutex_);
  return !try_reap();
}

bool Process::kill() {
  std::lock_guard lock(mutex_);
  if (reaped_) return false;
  // The group holds the browser and its helpers (renderers, zygote, GPU process).
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  (void)try_reap();
  return true;
}

void Process::reap() {
  {
    std::lock_guard lock(mutex_);
    if (reaped_) return;
  }
  // Waits for the exit without reaping (the pid stays ours) and without the lock, so running()
  // and kill() never wait behind it; then reaps as usual.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  (void)try_reap();
}

asio::awaitable<bool> Process::wait_exit(asio::any_io_executor ex, std::chrono::steady_clock::duration limit) {
  {
    std::lock_guard lock(mutex_);
    if (try_reap()) co_return true;
  }
  if (pidfd_ < 0) co_return false;
  int dup = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) co_return false;
  auto fd = std::make_shared<asio::posix::stream_descriptor>(ex, dup);
  asio::steady_timer timer(ex);
  timer.expires_after(limit);
  // The pidfd turns readable when the process exits; the timer cancels the wait at the limit.
  timer.async_wait([fd](boost::system::error_code ec) {
    if (!ec) fd->cancel();
  });
  auto [ec] = co_await fd->async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  std::lock_guard lock(mutex_);
  co_return !ec && try_reap();
}

}  // namespace dalu::cdp
