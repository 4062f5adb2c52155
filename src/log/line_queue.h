#pragma once
// A bounded multi-producer queue of log lines for one consumer. A full queue drops the new
// line instead of making the producer wait.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace korvalin::log {

struct QueuedLine {
  std::int64_t day;  // UTC day of the event, which picks the file
  std::string text;
};

class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue was full and the line was dropped.
  bool push(QueuedLine line);
  // Waits until lines are queued, then moves all of them into `out` (cleared first). False
  // once the queue is closed and empty.
  bool pop_all(std::vector<QueuedLine>& out);
  // Wakes the consumer for good; lines already queued are still handed out.
  void close();
  // The consumer calls this after writing what it took, to wake wait_drained().
  void mark_done();
  // Waits until everything pushed before the call has been taken and marked done.
  void wait_drained();
  // As wait_drained, for at most `limit`; false on time-out.
  bool wait_drained_for(std::chrono::milliseconds limit);

  std::uint64_t dropped() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::vector<QueuedLine> lines_;
  bool consumer_waiting_ = false;
  bool consumer_busy_ = false;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace korvalin::log
