#pragma once
// Screenshots as answers: inline Base64 while it is small, a PNG file once it is not, and the
// writing of screenshot files. Both front doors use these and only word the answer their own way.
// They wait on the disk (a full-page image is tens of MB), so the doors run them on the blocking
// pool, never on an I/O thread.
//
//   auto shot = co_await blocking::run([&] { return keep_or_save_screenshot(std::move(base64)); });
//   if (shot.saved) answer_path(shot.text); else answer_data_url(shot.text);
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cdp/expected.hpp"

namespace dalu::browser {

// The longest Base64 text a screenshot answer carries inline.
inline constexpr std::size_t kInlineScreenshotLimit = 100000;
// Where the service puts the screenshot files it names itself, whatever TMPDIR says.
inline constexpr std::string_view kScreenshotDir = "/tmp";

// Milliseconds since the Unix epoch by the system clock; nothing when the clock is before 1970.
std::optional<std::uint64_t> epoch_millis();

struct ScreenshotSaveError {
  enum class Kind {
    Decode,  // the Base64 text is not valid; `text` is the decoder's
    Write,   // the file could not be created or written; `text` is the system's, with " (os error N)"
  };
  Kind kind;
  std::string text;
};

// Writes the decoded image to a new file that the service names itself:
// <dir>/dalu_browser-<millis>.png, created exclusively (never through a symlink) with mode 0600.
// When that name is taken the next number is tried, so saves in the same millisecond each get
// their own file. A write that fails or ends short removes the file again. Returns the path.
Expected<std::string, ScreenshotSaveError> save_screenshot_new(std::string_view base64, std::uint64_t millis,
                                                               std::string_view dir = kScreenshotDir);

// Writes the decoded image to `path` exactly as the caller named it, creating the file or
// replacing its contents (new files get the process's default permissions). A path holding a NUL
// character is refused before anything is written.
Expected<void, ScreenshotSaveError> save_screenshot_to(std::string_view base64, const std::string& path);

// A screenshot answer: the Base64 text itself, or the path of the file it was saved to.
struct ScreenshotAnswer {
  bool saved = false;
  std::string text;  // Base64 when !saved, else the file's path
};

// Base64 of at most kInlineScreenshotLimit characters stays inline. Longer text is saved to a new
// file in `dir` named by the current time; when it cannot be decoded or written, the answer stays
// inline whatever its length.
ScreenshotAnswer keep_or_save_screenshot(std::string base64, std::string_view dir = kScreenshotDir);

}  // namespace dalu::browser
