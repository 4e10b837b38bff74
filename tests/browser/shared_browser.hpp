#pragma once
// A test suite that shares one real browser and one loopback page server among its tests, with
// profiles kept in a private TMPDIR.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "browser/instance.hpp"
#include "browser/pool.hpp"
#include "support/launch_limit.hpp"
#include "support/page_server.hpp"
#include "support/runtime.hpp"
#include "support/temp_env.hpp"

namespace dalu::testing {

class SharedBrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempTmpdir;
    rt_ = new Runtime;
    server_ = new PageServer;
    auto launched = rt_->run(browser::BrowserInstance::launch(browser::BrowserOptions{}, kLaunchLimit));
    ASSERT_TRUE(launched) << launched.error().to_string();
    browser_ = *launched;
  }
  static void TearDownTestSuite() {
    if (browser_) rt_->run(browser_->close());
    browser_.reset();
    delete server_;
    delete rt_;
    delete tmp_;
  }

  browser::PageHandle open(std::optional<std::string> url = std::nullopt) {
    auto page = rt_->run(browser_->new_page(std::move(url)));
    EXPECT_TRUE(page) << page.error().to_string();
    return *page;
  }

  static inline TempTmpdir* tmp_ = nullptr;
  static inline Runtime* rt_ = nullptr;
  static inline PageServer* server_ = nullptr;
  static inline std::shared_ptr<browser::BrowserInstance> browser_;
};

// The same for tests that reach the browser through a pool, as the doors do (they look browsers
// up by id): one pool for the suite with one browser in it. Each test opens the pages it needs.
class SharedPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempTmpdir;
    rt_ = new Runtime;
    server_ = new PageServer;
    browser::PoolConfig config;
    config.max_browsers = 1;
    config.launch_timeout = kLaunchLimit;
    pool_ = browser::BrowserPool::create(rt_->executor(), config);
    auto created = rt_->run(pool_->create_browser());
    ASSERT_TRUE(created) << created.error().to_string();
    browser_id_ = *created;
  }
  static void TearDownTestSuite() {
    if (pool_) rt_->run(pool_->destroy_all());
    pool_.reset();
    browser_id_.clear();
    delete server_;
    delete rt_;
    delete tmp_;
  }

  static inline TempTmpdir* tmp_ = nullptr;
  static inline Runtime* rt_ = nullptr;
  static inline PageServer* server_ = nullptr;
  static inline std::shared_ptr<browser::BrowserPool> pool_;
  static inline std::string browser_id_;
};

}  // namespace dalu::testing
