// The page summarised by role, from the DOM's tags and attributes (no Accessibility domain).
#include <string>

#include "browser/page.hpp"
#include "browser/scripts.hpp"

namespace dalu::browser {

Task<Result<nlohmann::json>> PageHandle::get_accessibility_tree() const {
  return execute(std::string(scripts::accessibility_tree));
}

Task<Result<nlohmann::json>> PageHandle::get_accessibility_snapshot() const {
  return execute(std::string(scripts::accessibility_snapshot));
}

}  // namespace dalu::browser
