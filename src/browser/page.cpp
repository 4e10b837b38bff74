/*
 * Creates page handles with fresh ids and maps navigation and URL results of the underlying
 * cdp::Page into browser errors.
 */
#include "browser/page.hpp"

#include "browser/ids.hpp"
#include "cdp/page.hpp"

namespace dalu::browser {

PageHandle::PageHandle(std::shared_ptr<cdp::Page> page) : id_(new_uuid_v4()), page_(std::move(page)) {}

Task<Result<void>> PageHandle::navigate(std::string url) const {
  auto result = co_await page_->navigate(std::move(url));
  if (!result) co_return Error::navigation(std::move(result).error());
  co_return Result<void>();
}

Result<std::string> PageHandle::url() const {
  // A detached page fails with kReceiverGone instead of returning a URL.
  if (!page_->attached()) return Error::page(std::string(cdp::kReceiverGone));
  return page_->url();
}

}  // namespace dalu::browser
