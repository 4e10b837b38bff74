/*
 * Handles the only options the binary knows, looking at the first argument alone. Help and version
 * print to out and return 0. Anything else prints a refusal to err and returns 2. No argument
 * returns nullopt, so the caller starts the service.
 */
#include "service/cli.hpp"

namespace dalu::service {

const char* const kVersionLine = "dalu_browser_server 0.1.0\n";

const char* const kHelpText =
    "dalu_browser_server 0.1.0\n"
    "Dalu Browser MCP daemon \xE2\x80\x94 start the server in the foreground.\n"
    "\n"
    "USAGE:\n"
    "    dalu_browser_server [OPTIONS]\n"
    "\n"
    "OPTIONS:\n"
    "    -h, --help       Print this help and exit\n"
    "    -V, --version    Print version and exit\n"
    "\n"
    "Lifecycle management (start/stop) is handled by the `dalu_browser` CLI.\n";

std::optional<int> handle_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return std::nullopt;
  // Later arguments are ignored, so "--help extra" still prints help and returns 0.
  const std::string& first = args.front();
  if (first == "-h" || first == "--help") {
    out << kHelpText << std::flush;
    return 0;
  }
  if (first == "-V" || first == "--version") {
    out << kVersionLine << std::flush;
    return 0;
  }
  err << "dalu_browser_server: unknown argument '" << first << "'\n"
      << "Try '--help' for usage.\n"
      << std::flush;
  return 2;
}

}  // namespace dalu::service
