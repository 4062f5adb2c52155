#include "http_client/body_queue.h"

#include <utility>

namespace korvalin::http_client {

BodyQueue::BodyQueue(std::function<void()> resume) : resume_(std::move(resume)) {}

std::function<void()> BodyQueue::take_wake_locked() { return std::exchange(wake_, nullptr); }

bool BodyQueue::offer(std::string_view chunk) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || finished_) return true;  // nobody will read it: let the transfer run out
    // An empty queue always takes the chunk, so a chunk larger than the limit cannot stall.
    if (buffered_ > 0 && buffered_ + chunk.size() > kBodyQueueLimit) {
      paused_ = true;
      return false;
    }
    chunks_.emplace_back(chunk);
    buffered_ += chunk.size();
    wake = take_wake_locked();
  }
  if (wake) wake();
  return true;
}

void BodyQueue::finish(std::optional<ClientError> error) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    error_ = std::move(error);
    wake = take_wake_locked();
  }
  if (wake) wake();
}

BodyItem BodyQueue::pull(std::function<void()> wake) {
  BodyItem item;
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    if (!chunks_.empty()) {
      item.kind = BodyItem::Kind::Chunk;
      item.data = std::move(chunks_.front());
      chunks_.pop_front();
      buffered_ -= item.data.size();
      if (paused_ && buffered_ <= kBodyQueueLimit / 2) {
        paused_ = false;
        resume = true;
      }
    } else if (finished_ && error_) {
      item.kind = BodyItem::Kind::Error;
    } else if (finished_) {
      item.kind = BodyItem::Kind::End;
    } else {
      item.kind = BodyItem::Kind::NotReady;
      wake_ = std::move(wake);
    }
  }
  if (resume && resume_) resume_();
  return item;
}

void BodyQueue::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    chunks_.clear();
    buffered_ = 0;
    wake = take_wake_locked();
  }
  // The consumer's own callback is dropped here, outside the lock, without being called.
}

std::optional<ClientError> BodyQueue::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::size_t BodyQueue::buffered_bytes() const {
  std::lock_guard lock(mutex_);
  return buffered_;
}

}  // namespace korvalin::http_client
