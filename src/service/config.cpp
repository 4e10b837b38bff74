/*
 * Reads the port and the socket path from the environment on each call, through helpers that take
 * the raw values so they can be used without touching the environment. Text that is not valid
 * UTF-8 is treated as if the variable were unset.
 */
#include "service/config.hpp"

#include "jsonread/utf8.hpp"

#include <cstdlib>

namespace dalu::service {

namespace {
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}
}  // namespace

std::uint16_t parse_port(std::optional<std::string_view> value) {
  if (!value || !jsonread::is_valid_utf8(*value)) return kDefaultPort;
  std::string_view t = *value;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return kDefaultPort;
  std::uint32_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return kDefaultPort;
    v = v * 10 + static_cast<std::uint32_t>(ch - '0');
    // Checked after each digit, so v cannot overflow: "70000" fails at the fifth digit, "08884"
    // gives 8884, and "0" gives port 0.
    if (v > 65535) return kDefaultPort;
  }
  return static_cast<std::uint16_t>(v);
}

std::uint16_t mcp_tcp_port() { return parse_port(env("DALU_BROWSER_MCP_PORT")); }

std::string join_path(std::string_view base, std::string_view rest) {
  std::string out(base);
  // join_path("/tmp/", "x") and join_path("/tmp", "x") both give "/tmp/x"; an empty base gives "x"
  // with no slash.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rest);
  return out;
}

std::optional<std::string> socket_path_from(std::optional<std::string_view> socket_dir,
                                            std::optional<std::string_view> home) {
  std::string base;
  // A usable DALU_SOCKET_DIR wins even when HOME is set; with HOME=/h alone the result is
  // /h/dalu/var/sockets/dalu_browser/rpc.sock.
  if (socket_dir && jsonread::is_valid_utf8(*socket_dir)) {
    base = std::string(*socket_dir);
  } else if (home && jsonread::is_valid_utf8(*home)) {
    base = join_path(*home, "dalu/var/sockets");
  } else {
    return std::nullopt;
  }
  return join_path(join_path(base, "dalu_browser"), "rpc.sock");
}

std::optional<std::string> server_socket_path() { return socket_path_from(env("DALU_SOCKET_DIR"), env("HOME")); }

}  // namespace dalu::service
