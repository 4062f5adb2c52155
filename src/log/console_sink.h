#pragma once
// Writes each line straight to a file descriptor (standard output) with one write(2), unbuffered,
// so lines appear at once even when the descriptor is a pipe or a file.

#include <mutex>

#include "log/sink.h"

namespace korvalin::log {

class ConsoleSink final : public Sink {
 public:
  explicit ConsoleSink(int fd) : fd_(fd) {}
  void put(Clock::time_point time, std::string&& line) override;

 private:
  int fd_;
  // Held only around the write itself, so that a partial write cannot interleave with another
  // thread's line.
  std::mutex mutex_;
};

// Writes all of `data` to `fd`, retrying on EINTR, partial writes and a non-blocking descriptor.
// False when the descriptor fails.
bool write_all(int fd, const char* data, std::size_t size);

}  // namespace korvalin::log
