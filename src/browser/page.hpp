#pragma once
// A cheap handle on one page (tab). Every page operation is a method of it; the operations are
// implemented by area in page_*.cpp.
#include <memory>
#include <string>

#include "browser/error.hpp"
#include "browser/task.hpp"

namespace dalu::cdp {
class Page;
}

namespace dalu::browser {

class PageHandle {
 public:
  explicit PageHandle(std::shared_ptr<cdp::Page> page);  // assigns a fresh v4 UUID id

  const std::string& id() const { return id_; }
  cdp::Page& cdp() const { return *page_; }
  const std::shared_ptr<cdp::Page>& cdp_ptr() const { return page_; }

  // Loads `url` and returns once the new document has fired its load event (30 s limit).
  Task<Result<void>> navigate(std::string url) const;

  // The main frame's current URL, as last reported by the browser ("" when none).
  Result<std::string> url() const;

 private:
  std::string id_;
  std::shared_ptr<cdp::Page> page_;
};

}  // namespace dalu::browser
