#pragma once
// A browser child process in its own process group, with the two pipe ends of its DevTools
// connection. Killing ends the whole group; the process is reaped exactly once.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cdp/expected.hpp"

namespace dalu::cdp {

class Process {
 public:
  // Starts `executable` with `args`, fd 3 reading our commands and fd 4 writing answers,
  // stdio on /dev/null, no other descriptor inherited. On success `read_fd`/`write_fd` are our ends.
  static Expected<std::unique_ptr<Process>, std::string> spawn(const std::string& executable,
                                                               const std::vector<std::string>& args,
                                                               int& read_fd, int& write_fd);
  // Kills the group when still running; a process not gone yet is reaped on the blocking pool.
  ~Process();

  pid_t pid() const { return pid_; }
  bool running();

  // SIGKILL to the whole process group, without waiting: a process already gone is reaped at
  // once, else by wait_exit, reap or the destructor. Returns false when nothing was left to kill.
  bool kill();
  // Blocks until the process has exited and reaps it: work for the blocking pool, never for an
  // I/O thread.
  void reap();
  // Waits until the process has exited (and reaps it), at most `limit`. Returns whether it did.
  boost::asio::awaitable<bool> wait_exit(boost::asio::any_io_executor ex, std::chrono::steady_clock::duration limit);

 private:
  Process(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  bool try_reap();  // non-blocking; true once reaped

  std::mutex mutex_;
  pid_t pid_;
  int pidfd_;
  bool reaped_ = false;
};

}  // namespace dalu::cdp
