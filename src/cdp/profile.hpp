#pragma once
// What a running browser leaves in and beside its profile directory: the singleton lock that
// names the host and process using the profile, and the singleton directory in the temporary
// directory (holding the socket other launches of the same profile talk to), which the profile
// links to. A browser that is killed cannot remove that directory itself.
#include <filesystem>
#include <optional>

namespace dalu::cdp {

// The singleton directory `profile` links to (the parent of its SingletonSocket link's target),
// when the link is there and names a directory of the browser's own naming. Nothing is checked
// on disk beyond reading the link.
std::optional<std::filesystem::path> singleton_dir_of(const std::filesystem::path& profile);

// Removes `dir` when it is a browser's singleton directory nobody uses any more: a real directory
// (not a link) owned by the effective user, named as the browser names it, whose socket no
// process answers on. Anything else is left alone; a desktop browser of the same user keeps its
// own directory beside ours. Returns whether it was removed.
bool remove_singleton_dir(const std::filesystem::path& dir);

// Whether a browser still runs on `profile`: its SingletonLock link names this host and a
// process that is alive.
bool profile_in_use(const std::filesystem::path& profile);

}  // namespace dalu::cdp
