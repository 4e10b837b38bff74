#pragma once
// Per-source token buckets with a grace period and a block. Times are whole wall-clock seconds
// since the epoch, passed in by the caller.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "logsink/config.hpp"

namespace dalu::logsink {

struct SourceBucket {
  double tokens = 0;
  std::uint64_t last_refill = 0;
  std::uint64_t last_seen = 0;
  std::optional<std::uint64_t> grace_since;  // when the source first found its bucket empty
  std::uint64_t blocked_until = 0;           // 0: not blocked
};

class RateLimiter {
 public:
  explicit RateLimiter(const LoggerConfig& config);

  bool enabled() const { return enabled_; }

  // Admits one record of `src` at second `now`: nullopt when admitted, else the whole seconds
  // after which the source may try again (at least 1).
  std::optional<std::uint32_t> check(std::string_view src, std::uint64_t now);

  // A copy of one source's bucket, for inspection.
  std::optional<SourceBucket> bucket(std::string_view src) const;
  std::size_t tracked_sources() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  double refill_per_sec_;
  std::uint64_t max_sources_;
  std::uint32_t burst_;
  std::uint32_t grace_secs_;
  std::uint32_t block_secs_;
  bool enabled_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, SourceBucket, Hash, std::equal_to<>> buckets_;
};

}  // namespace dalu::logsink
