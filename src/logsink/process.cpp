/*
 * Makes the process ignore SIGPIPE through sigaction, with an empty signal mask.
 */
#include "logsink/process.hpp"

#include <signal.h>

namespace dalu::logsink {

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace dalu::logsink
