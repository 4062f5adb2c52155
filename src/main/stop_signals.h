#pragma once
// SIGTERM and SIGINT as a request to stop. A signal handler may do almost nothing safely, so the
// first signal is only written to a pipe that the event loop reads. A second one ends the
// process at once with the shell's status for a death by that signal, 128 + its number (143 for
// SIGTERM, 130 for SIGINT); log lines still queued then are lost.

#include "util/result.h"

namespace korvalin {

// Installs the handlers (once per process) and returns the pipe's non-blocking read end, from
// which the first signal arrives as one byte holding its number. The error is errno.
Result<int, int> install_stop_signals();

// "SIGTERM", "SIGINT", else "a signal".
const char* stop_signal_name(int signal_number);

}  // namespace korvalin
