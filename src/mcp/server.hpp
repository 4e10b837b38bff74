#pragma once
// DaluBrowserServer: the MCP handler of the service. One is built for every MCP request; it holds
// the process's shared pool and activity log, its own tool registry and the default headless flag.
#include <memory>
#include <string>
#include <string_view>

#include "browser/activity.hpp"
#include "browser/pool.hpp"
#include "mcp/protocol.hpp"
#include "mcp/router.hpp"

namespace dalu::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-03-26";
inline constexpr std::string_view kInstructions =
    "Dalu Browser - Headless browser as a service. Control Chrome browsers programmatically via MCP. Create "
    "browsers, navigate pages, take screenshots, interact with elements, and execute JavaScript.";

class DaluBrowserServer final : public ServerHandler {
 public:
  static DaluBrowserServer with_activity_log(std::shared_ptr<browser::BrowserPool> pool, bool default_headless,
                                             std::shared_ptr<browser::ActivityLog> activity_log);

  // A new registry holding every tool whose body exists, in registration order.
  static ToolRouter<DaluBrowserServer> tool_router();

  InitializeInfo initialize_info() const override;
  nlohmann::ordered_json list_tools() const override;
  boost::asio::awaitable<ToolResult> call_tool(std::string_view name, const nlohmann::json* arguments) override;

  browser::BrowserPool& pool() const { return *pool_; }
  browser::ActivityLog& activity_log() const { return *activity_log_; }
  bool default_headless() const { return default_headless_; }
  const ToolRouter<DaluBrowserServer>& router() const { return tool_router_; }

 private:
  DaluBrowserServer(std::shared_ptr<browser::BrowserPool> pool, std::shared_ptr<browser::ActivityLog> activity_log,
                    ToolRouter<DaluBrowserServer> router, bool default_headless);

  std::shared_ptr<browser::BrowserPool> pool_;
  std::shared_ptr<browser::ActivityLog> activity_log_;
  ToolRouter<DaluBrowserServer> tool_router_;
  bool default_headless_;
};

}  // namespace dalu::mcp
