/*
 * Turns SIGTERM and SIGINT into one byte on a non-blocking pipe; the handler shares only a signal
 * counter and the pipe's write end with the rest of the process.
 */
#include "main/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace korvalin {

namespace {

std::atomic<int> g_received{0};
int g_pipe_write = -1;

extern "C" void on_stop_signal(int signal_number) {
  // The first signal moves the count from 0 and goes on; any later one ends the process at once
  // without unwinding, e.g. SIGINT (2) gives status 130.
  if (g_received.fetch_add(1) > 0) ::_exit(128 + signal_number);
  // The write may change errno; restoring it leaves the interrupted code's errno as it was.
  const int saved = errno;
  const char byte = static_cast<char>(signal_number);
  [[maybe_unused]] const ssize_t n = ::write(g_pipe_write, &byte, 1);
  errno = saved;
}

}  // namespace

Result<int, int> install_stop_signals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Err{errno};
  g_pipe_write = fds[1];
  struct sigaction action {};
  action.sa_handler = &on_stop_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART resumes system calls the signal interrupted instead of failing them with EINTR.
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGTERM, SIGINT}) {
    if (::sigaction(signal_number, &action, nullptr) != 0) return Err{errno};
  }
  return fds[0];
}

const char* stop_signal_name(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "a signal";
  }
}

}  // namespace korvalin
