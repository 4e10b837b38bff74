/*
 * Decodes Base64 screenshots and writes them to disk, either to a fresh numbered file the service
 * names or to a path the caller gives. Both writers decode first, so invalid Base64 never creates
 * a file. Each then hands the open descriptor to write_and_close, which retries interrupted writes
 * and turns any OS failure into a Write error. keep_or_save_screenshot chooses between answering
 * inline and saving, and falls back to the inline text when saving fails.
 */
#include "browser/screenshot_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "browser/base64.hpp"
#include "browser/file_paths.hpp"

namespace dalu::browser {
namespace {

// How many numbers after the clock's a new file may take before the save gives up.
constexpr int kNameAttempts = 1000;

// Every OS failure becomes a Write error whose text ends in " (os error N)"; for example, code 28
// gives the system's message followed by " (os error 28)".
ScreenshotSaveError os_error(int code) {
  return {ScreenshotSaveError::Kind::Write,
          std::system_category().message(code) + " (os error " + std::to_string(code) + ")"};
}

// Writes all of `bytes` to `fd` and closes it; a short write or a failed close is a failure.
Expected<void, ScreenshotSaveError> write_and_close(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write has no errno of its own, so it is reported with the fixed "failed to write
    // whole buffer" text; the descriptor is closed on every failure path before returning.
    if (n <= 0) {
      const int code = n < 0 ? errno : 0;
      ::close(fd);
      if (code == 0) return ScreenshotSaveError{ScreenshotSaveError::Kind::Write, "failed to write whole buffer"};
      return os_error(code);
    }
    off += static_cast<std::size_t>(n);
  }
  // close itself can fail, and that counts as a failed save too.
  if (::close(fd) != 0) return os_error(errno);
  return {};
}

Expected<std::string, ScreenshotSaveError> decode(std::string_view base64) {
  auto bytes = base64_decode(base64);
  if (!bytes) return ScreenshotSaveError{ScreenshotSaveError::Kind::Decode, std::move(bytes).error().message};
  return std::move(*bytes);
}

}  // namespace

std::optional<std::uint64_t> epoch_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count; returning nothing keeps the cast to unsigned
  // from wrapping to a huge value.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Expected<std::string, ScreenshotSaveError> save_screenshot_new(std::string_view base64, std::uint64_t millis,
                                                               std::string_view dir) {
  auto bytes = decode(base64);
  if (!bytes) return std::move(bytes).error();
  // Tries millis, millis+1 and so on, at most kNameAttempts names; for example, with millis 1700
  // and -1700.png and -1701.png already present, the save lands in -1702.png.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = std::string(dir) + "/dalu_browser-" + std::to_string(millis + attempt) + ".png";
    // O_EXCL makes creation fail with EEXIST instead of reusing a file another save just made, and
    // O_NOFOLLOW refuses a name that is a symlink.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      return os_error(errno);
    }
    auto written = write_and_close(fd, *bytes);
    if (!written) {
      ::unlink(path.c_str());
      return std::move(written).error();
    }
    return path;
  }
  // Every name tried was taken; that is reported as EEXIST.
  return os_error(EEXIST);
}

Expected<void, ScreenshotSaveError> save_screenshot_to(std::string_view base64, const std::string& path) {
  // Checked before anything else because c_str() would end the path at the first NUL and open a
  // different file.
  if (holds_nul(path)) return ScreenshotSaveError{ScreenshotSaveError::Kind::Write, std::string(kPathHoldsNul)};
  auto bytes = decode(base64);
  if (!bytes) return std::move(bytes).error();
  int fd;
  // Only interrupted opens are retried; O_TRUNC drops older, longer content so no tail of a
  // previous file survives.
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return write_and_close(fd, *bytes);
}

ScreenshotAnswer keep_or_save_screenshot(std::string base64, std::string_view dir) {
  // Text of exactly kInlineScreenshotLimit characters still stays inline.
  if (base64.size() <= kInlineScreenshotLimit) return {false, std::move(base64)};
  // A clock before 1970 gives millis 0, so names then start at dalu_browser-0.png.
  auto saved = save_screenshot_new(base64, epoch_millis().value_or(0), dir);
  if (!saved) return {false, std::move(base64)};
  return {true, std::move(*saved)};
}

}  // namespace dalu::browser
