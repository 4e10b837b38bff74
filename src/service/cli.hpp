#pragma once
// The command line: help, version and refusal. Only the first argument is looked at.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dalu::service {

extern const char* const kHelpText;
extern const char* const kVersionLine;

// `args` without the program name. Answers help, version or a refusal and returns the exit
// status; nullopt when there is no argument and the service is to run.
std::optional<int> handle_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace dalu::service
