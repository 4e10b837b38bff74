#pragma once
// Registration of the service with the `claude` command-line tool, at every start. Never fails.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace dalu::service {

struct CommandOutcome {
  bool started = false;
  int start_errno = 0;   // why it could not be started
  bool success = false;  // exited with status 0 (a signal counts as failure)
  std::string out;       // raw bytes of its standard output
  std::string err;       // raw bytes of its standard error
};

// Runs `argv[0]` found through PATH with standard input at end of input and both output streams
// captured; waits until it exits, however long that takes.
CommandOutcome run_captured(const std::vector<std::string>& argv);

// `which claude`, `claude mcp list`, then `claude mcp add ...` when "dalu_browser" is not listed.
void configure_claude_mcp(std::ostream& out, std::ostream& err);

}  // namespace dalu::service
