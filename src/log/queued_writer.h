#pragma once
// The background half of a sink. Producers (the worker threads) push formatted lines into a
// bounded queue and return at once; one thread of its own drains the queue into the
// destination. A destination that stalls (a pipe nobody reads, a full disk) therefore stops
// only this thread, never the service: once the queue is full, new lines are dropped, and the
// optional notice reports how many as soon as writing works again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log/line_queue.h"

namespace korvalin::log {

class QueuedWriter {
 public:
  // Writes one batch, in order; runs on the writer thread only.
  using WriteBatch = std::function<void(const std::vector<QueuedLine>& batch)>;
  // The whole line that tells of `dropped` lost lines; none when empty.
  using Notice = std::function<std::string(std::uint64_t dropped)>;

  QueuedWriter(std::size_t capacity, WriteBatch write, Notice notice = {});
  // Writes what is still queued, then ends the thread.
  ~QueuedWriter();
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  void push(QueuedLine line) { queue_.push(std::move(line)); }
  // Waits until every line pushed so far has been written.
  void flush() { queue_.wait_drained(); }
  // As flush, for at most `limit`; false when the destination did not take everything in time.
  bool flush_for(std::chrono::milliseconds limit) { return queue_.wait_drained_for(limit); }
  std::uint64_t dropped() const { return queue_.dropped(); }

 private:
  void run();

  LineQueue queue_;
  WriteBatch write_;
  Notice notice_;
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace korvalin::log
