#pragma once
// The request context: three headers read once into a record stored on the request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "http/router.hpp"

namespace dalu::service {

struct DaluContext {
  std::uint64_t context = 0;                      // "x-dalu-context"
  std::optional<std::vector<std::string>> claims; // "x-dalu-claims"
  std::string forwarded_prefix;                   // "x-forwarded-prefix"
};

// Reads the three headers (first value only; a value with bytes outside tab and 0x20-0x7E counts
// as absent).
DaluContext read_dalu_context(const http::Headers& headers);

// Stores the record on the request (`request.extension<DaluContext>()`) and hands it on;
// the response passes through unchanged.
http::Middleware dalu_context_middleware();

}  // namespace dalu::service
