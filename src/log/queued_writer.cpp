/*
 * Runs one thread that takes all queued lines, appends an optional drop notice, writes the batch
 * and marks it done. The destructor closes the queue and joins, so the loop ends only once the
 * queue is empty.
 */
#include "log/queued_writer.h"

namespace korvalin::log {

QueuedWriter::QueuedWriter(std::size_t capacity, WriteBatch write, Notice notice)
    : queue_(capacity), write_(std::move(write)), notice_(std::move(notice)), thread_([this] { run(); }) {}

QueuedWriter::~QueuedWriter() {
  queue_.close();
  thread_.join();
}

void QueuedWriter::run() {
  std::vector<QueuedLine> batch;
  std::uint64_t reported = 0;
  while (queue_.pop_all(batch)) {
    // Lines were dropped while the destination stalled: say so after what was kept.
    if (notice_) {
      const std::uint64_t dropped = queue_.dropped();
      if (dropped > reported) {
        // pop_all returned true, so the batch is non-empty; the notice shares its last line's day.
        const std::int64_t day = batch.back().day;
        batch.push_back({day, notice_(dropped - reported)});
        reported = dropped;
      }
    }
    write_(batch);
    queue_.mark_done();
  }
}

}  // namespace korvalin::log
