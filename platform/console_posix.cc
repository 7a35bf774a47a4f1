/*
 * With SIGPIPE ignored, a write to a closed pipe fails with EPIPE.
 */
#include <csignal>

#include "platform/console.h"

void KeepRunningWhenOutputCloses() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}
