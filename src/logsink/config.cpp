/*
 * Works out where log files live and how rotated copies are named. resolve_log_root prefers $HOME,
 * then the passwd entry's home directory, then /tmp, and always appends dalu/var/logs.
 */
#include "logsink/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace dalu::logsink {

LoggerConfig LoggerConfig::defaults() {
  LoggerConfig c;
  LogRoot r = resolve_log_root(std::getenv("HOME"), passwd_home_dir());
  c.root = std::move(r.root);
  c.owner_only_base = std::move(r.owner_only_base);
  return c;
}

LogRoot resolve_log_root(const char* home_env, const std::optional<std::string>& passwd_home) {
  LogRoot r;
  std::filesystem::path home;
  // An empty $HOME counts as unset and falls through to the passwd entry.
  if (home_env && *home_env) {
    home = std::filesystem::path(std::string(home_env));  // raw bytes, any encoding
  } else if (passwd_home && !passwd_home->empty()) {
    home = *passwd_home;
  } else {
    // /tmp is shared with every user: the first directory of ours there is private.
    r.owner_only_base = std::filesystem::path("/tmp") / "dalu";
    home = "/tmp";
  }
  r.root = home / "dalu" / "var" / "logs";
  return r;
}

std::optional<std::string> passwd_home_dir() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggestion, so 512 bytes are used instead.
  std::vector<char> buf(suggested > 0 ? static_cast<std::size_t>(suggested) : 512);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

// Appends ".n" to the raw path bytes: "app.log" with n 2 gives "app.log.2".
std::filesystem::path rotated_path(const std::filesystem::path& path, std::uint64_t n) {
  std::string s = path.native();
  s += '.';
  s += std::to_string(n);
  return std::filesystem::path(std::move(s));
}

}  // namespace dalu::logsink
