#pragma once
// Standard output as a log destination. Lines are queued and written by a background thread,
// as for the log file, so that a standard output nobody reads (`korvalin | sleep`, a stopped
// terminal, a full pipe) stalls only that thread and never a worker. Each line still goes out
// whole and in order; when the queue is full new lines are dropped, and a WARN line says how
// many once the output takes lines again.

#include <chrono>
#include <cstdint>
#include <string>

#include "log/queued_writer.h"
#include "log/sink.h"

namespace korvalin::log {

class ConsoleSink final : public Sink {
 public:
  static constexpr std::size_t kQueueCapacity = 128000;
  // How long a flush at exit waits for an output that does not take lines.
  static constexpr std::chrono::seconds kFlushLimit{5};

  ConsoleSink(int fd, LineStyle style, std::size_t capacity = kQueueCapacity);

  void put(Clock::time_point time, std::string&& line) override;
  // Bounded: a stalled output must not keep the process from ending.
  void flush() override;

  std::uint64_t dropped() const { return writer_.dropped(); }

 private:
  void write_batch(const std::vector<QueuedLine>& batch);

  int fd_;
  std::string buffer_;  // writer thread only
  QueuedWriter writer_;  // last: its thread uses the members above
};

// Writes all of `data` to `fd`, retrying on EINTR, partial writes and a non-blocking descriptor.
// False when the descriptor fails.
bool write_all(int fd, const char* data, std::size_t size);

}  // namespace korvalin::log
