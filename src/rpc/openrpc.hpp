#pragma once
// The OpenRPC 1.2.6 description of the JSON-RPC interface, generated from the method table.
// Served at GET /openrpc.json, GET /mcp/openrpc and by the method rpc.discover.
#include <nlohmann/json_fwd.hpp>

namespace dalu::rpc {

// The whole document as a generic JSON value (keys in ascending order), built anew on every call.
// Depends on no setting or state; cannot fail.
nlohmann::json openrpc_doc();

}  // namespace dalu::rpc
