#pragma once

namespace dalu::logsink {

// Ignores SIGPIPE for the whole process, so that writing to a closed standard error (or any
// closed pipe or socket) fails with EPIPE instead of killing the service. Call once at start-up,
// before any thread is started. Children started afterwards inherit the ignored disposition
// through exec: a launcher should restore the default in the child.
void ignore_sigpipe();

}  // namespace dalu::logsink
