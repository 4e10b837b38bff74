// Token buckets, grace and block arithmetic on explicit seconds.
#include <gtest/gtest.h>

#include "logsink/rate_limiter.hpp"

namespace dalu::logsink {
namespace {

constexpr std::uint64_t T = 1'700'000'000;

// Records of `src` admitted at second `now` out of `n` tries.
int admitted(RateLimiter& rl, std::string_view src, std::uint64_t now, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += rl.check(src, now) ? 0 : 1;
  return ok;
}

TEST(RateLimiter, BurstThenRefillPerSecondCappedAtBurst) {
  RateLimiter rl(LoggerConfig{});
  EXPECT_EQ(admitted(rl, "s", T, 200), 200);
  auto retry = rl.check("s", T);  // the 201st
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(*retry, 1u);
  // Each later second finds 100 fresh tokens: a flood is held to 100 a second.
  for (std::uint64_t s = 1; s <= 10; ++s) EXPECT_EQ(admitted(rl, "s", T + s, 150), 100) << s;
  // Long quiet: never more than the burst.
  EXPECT_EQ(admitted(rl, "s", T + 1000, 500), 200);
  // Buckets are per source.
  EXPECT_EQ(admitted(rl, "other", T + 1000, 250), 200);
}

TEST(RateLimiter, DefaultsNeverBlockWhileClockRunsForward) {
  RateLimiter rl(LoggerConfig{});
  for (std::uint64_t s = 0; s < 100; ++s) admitted(rl, "s", T + s, 1000);
  auto b = rl.bucket("s");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->blocked_until, 0u);
  EXPECT_EQ(admitted(rl, "s", T + 100, 1000), 100);
}

TEST(RateLimiter, GraceOneBlocksAtFirstRefusalThenFullBucket) {
  LoggerConfig c;
  c.grace_secs = 1;
  c.block_secs = 30;
  RateLimiter rl(c);
  EXPECT_EQ(admitted(rl, "s", T, 200), 200);
  auto retry = rl.check("s", T);
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(*retry, 30u);
  EXPECT_EQ(rl.bucket("s")->blocked_until, T + 30);
  // Blocked: nothing passes, even with time for refills; the retry counts down.
  EXPECT_EQ(admitted(rl, "s", T + 10, 5), 0);
  EXPECT_EQ(*rl.check("s", T + 29), 1u);
  // The first record after the block finds a full bucket.
  EXPECT_EQ(admitted(rl, "s", T + 30, 300), 200);
}

TEST(RateLimiter, GraceCountsSecondsWithoutTokens) {
  // Tokens only come with a clock past the last refill; a clock that went back leaves the bucket
  // empty, so the grace mark ages: refused while seconds since the mark + 1 < grace, then blocked.
  LoggerConfig c;
  c.grace_secs = 3;
  c.block_secs = 5;
  RateLimiter rl(c);
  EXPECT_EQ(admitted(rl, "s", T, 200), 200);
  EXPECT_TRUE(rl.check("s", T - 10));  // mark at T-10, 0 + 1 < 3
  EXPECT_EQ(rl.bucket("s")->grace_since, std::optional<std::uint64_t>(T - 10));
  EXPECT_TRUE(rl.check("s", T - 9));  // 1 + 1 < 3: still grace
  EXPECT_EQ(rl.bucket("s")->blocked_until, 0u);
  EXPECT_TRUE(rl.check("s", T - 12));  // before the mark counts as 0
  EXPECT_EQ(rl.bucket("s")->blocked_until, 0u);
  EXPECT_EQ(*rl.check("s", T - 8), 5u);  // 2 + 1 = 3: blocked for block_secs
  auto b = rl.bucket("s");
  EXPECT_EQ(b->blocked_until, T - 3);
  EXPECT_FALSE(b->grace_since.has_value());
  EXPECT_EQ(b->tokens, 0.0);
  EXPECT_EQ(admitted(rl, "s", T - 3, 1), 1);  // block over: full bucket again
  EXPECT_EQ(rl.bucket("s")->tokens, 199.0);
}

TEST(RateLimiter, PassingRecordClearsGraceMark) {
  LoggerConfig c;
  c.grace_secs = 2;
  RateLimiter rl(c);
  EXPECT_EQ(admitted(rl, "s", T, 201), 200);
  EXPECT_TRUE(rl.bucket("s")->grace_since.has_value());
  EXPECT_EQ(admitted(rl, "s", T + 1, 1), 1);
  EXPECT_FALSE(rl.bucket("s")->grace_since.has_value());
}

TEST(RateLimiter, ZeroValuesCountAsOne) {
  LoggerConfig c;
  c.burst = 0;
  c.grace_secs = 0;
  c.block_secs = 0;
  c.rate_per_sec = 1;
  RateLimiter rl(c);
  EXPECT_EQ(admitted(rl, "s", T, 1), 1);
  EXPECT_EQ(*rl.check("s", T), 1u);  // grace 1: blocked for 1 s at once
  EXPECT_EQ(rl.bucket("s")->blocked_until, T + 1);
  EXPECT_EQ(admitted(rl, "s", T + 1, 2), 1);
}

TEST(RateLimiter, EvictsLeastRecentlySeenSource) {
  LoggerConfig c;
  c.max_sources = 2;
  RateLimiter rl(c);
  EXPECT_EQ(admitted(rl, "a", T, 200), 200);
  EXPECT_EQ(admitted(rl, "b", T + 1, 1), 1);
  EXPECT_EQ(admitted(rl, "a", T + 1, 0), 0);
  EXPECT_EQ(admitted(rl, "c", T + 2, 1), 1);  // evicts a (last seen T)
  EXPECT_EQ(rl.tracked_sources(), 2u);
  EXPECT_FALSE(rl.bucket("a").has_value());
  EXPECT_EQ(admitted(rl, "a", T + 2, 300), 200);  // starts over with a full bucket
  EXPECT_FALSE(rl.bucket("b").has_value());
}

TEST(RateLimiter, OffWhenRateAbsentOrZero) {
  for (std::optional<std::uint32_t> rate : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0)}) {
    LoggerConfig c;
    c.rate_per_sec = rate;
    RateLimiter rl(c);
    EXPECT_FALSE(rl.enabled());
    EXPECT_EQ(admitted(rl, "s", T, 5000), 5000);
    EXPECT_EQ(rl.tracked_sources(), 0u);
  }
}

}  // namespace
}  // namespace dalu::logsink
