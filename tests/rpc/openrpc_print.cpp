// Prints the OpenRPC document, compact, on standard output: the meta-schema check reads it.
#include <iostream>

#include <nlohmann/json.hpp>

#include "rpc/openrpc.hpp"

int main() {
  std::cout << dalu::rpc::openrpc_doc().dump(-1, ' ', false, nlohmann::json::error_handler_t::strict)
            << '\n';
  return std::cout.good() ? 0 : 1;
}
