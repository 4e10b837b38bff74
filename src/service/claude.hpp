#pragma once
// Registration of the service with the `claude` command-line tool, at every start. Never fails.
#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace dalu::service {

// How long each `claude` command may take. Registration runs before the service listens, and a
// tool that waits (for a login, say) must not keep the service from starting.
inline constexpr std::chrono::milliseconds kClaudeCommandLimit = std::chrono::seconds(5);

struct CommandOutcome {
  bool started = false;
  int start_errno = 0;     // why it could not be started
  bool timed_out = false;  // still running (or its output still open) at the limit: ended
  bool success = false;    // exited with status 0 within the limit (a signal counts as failure)
  std::string out;       // raw bytes of its standard output
  std::string err;       // raw bytes of its standard error
};

// Runs `argv[0]` found through PATH, in a process group of its own, with standard input at end of
// input and both output streams captured; waits until it exits and its output ends, at most
// `limit`. Past the limit its whole group is killed (the output read so far is kept).
CommandOutcome run_captured(const std::vector<std::string>& argv,
                            std::chrono::milliseconds limit = kClaudeCommandLimit);

// `which claude`, `claude mcp list`, then `claude mcp add ...` when "dalu_browser" is not listed.
// Each command gets `limit`; one that passes it is ended, noted in one line on `err`, and counts
// as failed (a listing keeps what it printed).
void configure_claude_mcp(std::ostream& out, std::ostream& err,
                          std::chrono::milliseconds limit = kClaudeCommandLimit);

}  // namespace dalu::service
