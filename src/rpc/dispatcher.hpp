#pragma once
// The JSON-RPC dispatcher: one request in, exactly one response out. Method names, parameter
// readers and required flags come from the method table; each method with an arm is served, any
// other name is answered -32601.
#include "browser/task.hpp"
#include "rpc/envelope.hpp"
#include "front/app_state.hpp"

namespace dalu::rpc {

inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kServerError = -32000;

// Never fails: every outcome, unknown methods and failed operations included, is a response.
browser::Task<JsonRpcResponse> rpc_handler(front::AppState state, JsonRpcRequest request);

}  // namespace dalu::rpc
