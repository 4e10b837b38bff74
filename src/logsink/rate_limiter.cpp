/*
 * Keeps one token bucket per source in a map guarded by mutex_, created on a source's first check.
 * A bucket refills at rate_per_sec per elapsed second up to burst. Once it is empty, the source is
 * refused with a retry hint until grace_secs have passed since it first ran dry, then blocked for
 * block_secs, after which it restarts with a full bucket. A new source arriving at max_sources
 * evicts the one seen least recently.
 */
#include "logsink/rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dalu::logsink {

RateLimiter::RateLimiter(const LoggerConfig& config)
    : refill_per_sec_(config.rate_per_sec ? static_cast<double>(*config.rate_per_sec) : 0.0),
      max_sources_(std::max<std::uint64_t>(config.max_sources, 1)),
      burst_(std::max<std::uint32_t>(config.burst, 1)),
      grace_secs_(std::max<std::uint32_t>(config.grace_secs, 1)),
      block_secs_(std::max<std::uint32_t>(config.block_secs, 1)),
      enabled_(config.rate_per_sec && *config.rate_per_sec != 0) {}

std::optional<std::uint32_t> RateLimiter::check(std::string_view src, std::uint64_t now) {
  if (!enabled_) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(src);
  if (it == buckets_.end()) {
    // The eviction scan is linear in the number of buckets and runs only when an unseen source
    // arrives at capacity.
    if (buckets_.size() >= max_sources_) {
      auto oldest = std::min_element(buckets_.begin(), buckets_.end(), [](const auto& a, const auto& b) {
        return a.second.last_seen < b.second.last_seen;
      });
      buckets_.erase(oldest);
    }
    SourceBucket fresh;
    fresh.tokens = burst_;
    fresh.last_refill = now;
    fresh.last_seen = now;
    it = buckets_.emplace(std::string(src), fresh).first;
  }
  SourceBucket& b = it->second;
  b.last_seen = now;

  auto clamp_secs = [](std::uint64_t s) {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(s, 1, std::numeric_limits<std::uint32_t>::max()));
  };
  // last_seen has already moved, so a blocked source that keeps trying stays recent for eviction.
  if (b.blocked_until > now) return clamp_secs(b.blocked_until - now);

  if (b.blocked_until != 0) {  // the block has ended
    b.tokens = burst_;
    b.last_refill = now;
    b.blocked_until = 0;
    b.grace_since.reset();
  } else if (now > b.last_refill) {
    // Within one second nothing is added, so a fresh bucket with burst 200 admits exactly 200
    // records in its first second at any rate.
    b.tokens = std::min<double>(b.tokens + refill_per_sec_ * static_cast<double>(now - b.last_refill), burst_);
    b.last_refill = now;
  }

  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    b.grace_since.reset();
    return std::nullopt;
  }

  if (!b.grace_since) b.grace_since = now;
  std::uint64_t waited = now > *b.grace_since ? now - *b.grace_since : 0;
  // With grace_secs 3 and the bucket first empty at second 10, refusals at seconds 10 and 11
  // return a hint and the one at 12 blocks; grace_secs 1 blocks on the first refusal.
  if (waited + 1 < grace_secs_) {
    // Refused within the grace period: the next token arrives with the next refill.
    return clamp_secs(static_cast<std::uint64_t>(std::ceil((1.0 - b.tokens) / refill_per_sec_)));
  }
  // Saturates instead of wrapping when now lies within block_secs of the top of the range.
  b.blocked_until = now > std::numeric_limits<std::uint64_t>::max() - block_secs_
                        ? std::numeric_limits<std::uint64_t>::max()
                        : now + block_secs_;
  b.tokens = 0;
  b.grace_since.reset();
  return block_secs_;
}

// The copy is taken under the lock, so it is consistent even while check runs on other threads.
std::optional<SourceBucket> RateLimiter::bucket(std::string_view src) const {
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(src);
  if (it == buckets_.end()) return std::nullopt;
  return it->second;
}

std::size_t RateLimiter::tracked_sources() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

}  // namespace dalu::logsink
