/*
 * Provides the input schema shared by tools without arguments, built once per thread and returned
 * by reference.
 */
#include "mcp/router.hpp"

namespace dalu::mcp {

const std::shared_ptr<const nlohmann::json>& no_arguments_schema() {
  thread_local const std::shared_ptr<const nlohmann::json> schema = std::make_shared<const nlohmann::json>(
      nlohmann::json{{"properties", nlohmann::json::object()}, {"type", "object"}});
  return schema;
}

}  // namespace dalu::mcp
