#pragma once
// The daily log file: lines go to "<prefix>.<UTC date YYYY-MM-DD>", written by one background
// thread that drains a bounded queue. When the queue is full, new lines are dropped. The first
// line stamped after UTC midnight switches to the next day's file; old files stay.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/queued_writer.h"
#include "log/sink.h"
#include "util/result.h"

namespace korvalin::log {

class FileSink final : public Sink {
 public:
  static constexpr std::size_t kQueueCapacity = 128000;

  // Creates missing directories and opens today's file (by `now`) for appending. Fails with
  // "initializing rolling file appender failed: <cause>".
  static Result<std::unique_ptr<FileSink>, std::string> open(std::string prefix,
                                                             Clock::time_point now,
                                                             std::size_t capacity = kQueueCapacity);
  ~FileSink() override;

  void put(Clock::time_point time, std::string&& line) override;
  // Bounded as the console's (ConsoleSink::kFlushLimit): a stalled disk must not keep the
  // process from ending.
  void flush() override;

  std::uint64_t dropped() const { return writer_->dropped(); }
  // The file name for the UTC date of `time`.
  static std::string path_for(const std::string& prefix, Clock::time_point time);

 private:
  FileSink(std::string prefix, int fd, std::int64_t day, std::size_t capacity);
  void write_batch(const std::vector<QueuedLine>& batch);
  void switch_day(std::int64_t day);

  const std::string prefix_;
  int fd_;             // owned by the writer thread after construction
  std::int64_t day_;   // UTC day of the open file
  std::string buffer_;  // writer thread only
  std::optional<QueuedWriter> writer_;  // ended before the file is closed
};

}  // namespace korvalin::log
