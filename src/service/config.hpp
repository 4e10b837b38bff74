#pragma once
// The two settings the service takes from its environment: the loopback TCP port and the unix
// socket path. Read afresh at every call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dalu::service {

inline constexpr std::uint16_t kDefaultPort = 8884;
inline constexpr const char* kHomeMustBeSet = "HOME must be set";

// The strict port rule: optional single '+', then one or more ASCII digits, at most 65535.
// Anything else (absent included) gives 8884.
std::uint16_t parse_port(std::optional<std::string_view> value);
// DALU_BROWSER_MCP_PORT by that rule; text that is not UTF-8 gives 8884.
std::uint16_t mcp_tcp_port();

// Appends "/" between the parts only when `base` is not empty and does not end in "/".
std::string join_path(std::string_view base, std::string_view rest);

// `<socket_dir>/dalu_browser/rpc.sock`, else `<home>/dalu/var/sockets/dalu_browser/rpc.sock`;
// a value that is not UTF-8 counts as absent; nullopt when neither is usable.
std::optional<std::string> socket_path_from(std::optional<std::string_view> socket_dir,
                                            std::optional<std::string_view> home);
// The same from DALU_SOCKET_DIR and HOME; nullopt means the start fails with kHomeMustBeSet.
std::optional<std::string> server_socket_path();

}  // namespace dalu::service
