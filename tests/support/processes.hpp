#pragma once
// Process checks for tests: is a pid alive, which chromium processes run as children of us.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace dalu::testing {

inline bool pid_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return false;
  // A zombie still answers kill(0); read its state.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Processes in process group `pgid` (a browser and its helpers).
inline std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (::getpgid(pid) == pgid && pid_alive(pid)) members.push_back(pid);
  }
  return members;
}

// Waits up to `limit` for the group to be empty. The wait ends as soon as it is; the default is
// wide for a loaded machine, where killed processes may take seconds to be reaped.
inline bool group_gone(pid_t pgid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (group_members(pgid).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return group_members(pgid).empty();
}

}  // namespace dalu::testing
