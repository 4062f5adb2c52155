#include "log/console_sink.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace korvalin::log {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return false;
  }
  return true;
}

void ConsoleSink::put(Clock::time_point, std::string&& line) {
  std::lock_guard lock(mutex_);
  // A failing standard output (closed pipe, full disk) loses the line; logging never fails.
  write_all(fd_, line.data(), line.size());
}

}  // namespace korvalin::log
