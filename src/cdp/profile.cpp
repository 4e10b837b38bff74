/*
 * Reads what a browser leaves around a profile and clears the leftover singleton directory.
 * singleton_dir_of follows the SingletonSocket link to that directory. remove_singleton_dir
 * deletes it only after socket_answers finds nobody listening on its socket. profile_in_use parses
 * the SingletonLock link and probes the named pid. Nothing is cached between calls; every answer
 * comes from the filesystem at that moment.
 */
#include "cdp/profile.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace dalu::cdp {
namespace {

// The prefixes Chromium and Chrome give their singleton directories.
bool singleton_dir_name(const std::string& name) {
  for (std::string_view prefix : {"org.chromium.Chromium.", "com.google.Chrome."}) {
    // The name must be longer than the prefix, so a bare prefix does not count.
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// Whether some process accepts connections on the unix socket at `path`. Anything we cannot
// tell counts as answering, so nothing in use is ever removed on a guess.
bool socket_answers(const fs::path& path) {
  struct stat st {};
  // A missing path means nobody answers; any other lstat failure counts as answering.
  if (::lstat(path.c_str(), &st) != 0) return errno != ENOENT;
  if (!S_ISSOCK(st.st_mode)) return false;
  sockaddr_un addr{};
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) return true;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  if (rc == 0) return true;
  // A non-blocking connect may fail with other errors, such as EAGAIN; only a refusal or a missing
  // path means nobody listens.
  return err != ECONNREFUSED && err != ENOENT;
}

}  // namespace

std::optional<fs::path> singleton_dir_of(const fs::path& profile) {
  std::error_code ec;
  fs::path socket = fs::read_symlink(profile / "SingletonSocket", ec);
  if (ec || !socket.is_absolute() || socket.filename() != "SingletonSocket") return std::nullopt;
  fs::path dir = socket.parent_path();
  if (!singleton_dir_name(dir.filename().string())) return std::nullopt;
  return dir;
}

bool remove_singleton_dir(const fs::path& dir) {
  if (!singleton_dir_name(dir.filename().string())) return false;
  struct stat st {};
  // lstat does not follow links, so a symlink named like the directory fails S_ISDIR.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if (socket_answers(dir / "SingletonSocket")) return false;
  std::error_code ec;
  fs::remove_all(dir, ec);  // follows no link inside
  return !ec;
}

bool profile_in_use(const fs::path& profile) {
  std::error_code ec;
  const std::string lock = fs::read_symlink(profile / "SingletonLock", ec).string();
  if (ec) return false;
  // "<host>-<pid>"; the host name may itself contain dashes.
  const auto dash = lock.rfind('-');
  // Splitting at the last dash, "box-1-2345" gives host "box-1" and pid "2345".
  if (dash == std::string::npos || dash + 1 >= lock.size()) return false;
  const std::string pid_text = lock.substr(dash + 1);
  // At most nine digits, so std::stol and the pid_t cast stay in range.
  if (pid_text.find_first_not_of("0123456789") != std::string::npos || pid_text.size() > 9) return false;
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return false;
  // Also checking the length keeps host "box" from matching "box-1-2345".
  if (lock.compare(0, dash, host) != 0 || std::strlen(host) != dash) return false;
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  if (pid <= 0) return false;
  // EPERM means the process exists under another user, so it counts as alive.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace dalu::cdp
