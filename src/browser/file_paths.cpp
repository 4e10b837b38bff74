#include "browser/file_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace dalu::browser {

bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::optional<std::string> unreadable_file(const std::string& path) {
  if (path.empty()) return std::string("the path is empty");
  if (holds_nul(path)) return std::string(kPathHoldsNul);
  // Opened rather than only looked at, so the answer is the one a reader gets; without blocking,
  // so a FIFO is refused instead of waited on.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::system_category().message(errno);
  struct stat status {};
  const bool examined = ::fstat(fd, &status) == 0;
  const int code = errno;
  ::close(fd);
  if (!examined) return std::system_category().message(code);
  if (S_ISDIR(status.st_mode)) return std::string("it is a directory");
  if (!S_ISREG(status.st_mode)) return std::string("it is not a regular file");
  return std::nullopt;
}

}  // namespace dalu::browser
