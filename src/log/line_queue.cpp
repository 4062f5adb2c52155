#include "log/line_queue.h"

namespace korvalin::log {

bool LineQueue::push(QueuedLine line) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (lines_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    lines_.push_back(std::move(line));
    wake = consumer_waiting_;
  }
  // Only a sleeping consumer costs a wake-up; a busy one finds the line on its next round.
  if (wake) ready_.notify_one();
  return true;
}

bool LineQueue::pop_all(std::vector<QueuedLine>& out) {
  out.clear();
  std::unique_lock lock(mutex_);
  consumer_busy_ = false;
  if (lines_.empty()) drained_.notify_all();
  consumer_waiting_ = true;
  ready_.wait(lock, [&] { return !lines_.empty() || closed_; });
  consumer_waiting_ = false;
  if (lines_.empty()) return false;
  consumer_busy_ = true;
  // Swapping keeps both buffers' capacity, so a steady stream of lines allocates nothing here.
  out.swap(lines_);
  return true;
}

void LineQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void LineQueue::mark_done() {
  std::lock_guard lock(mutex_);
  consumer_busy_ = false;
  if (lines_.empty()) drained_.notify_all();
}

void LineQueue::wait_drained() {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [&] { return lines_.empty() && !consumer_busy_; });
}

bool LineQueue::wait_drained_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return drained_.wait_for(lock, limit, [&] { return lines_.empty() && !consumer_busy_; });
}

std::uint64_t LineQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace korvalin::log
