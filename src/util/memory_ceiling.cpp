/*
 * A share counts its bytes locally and against the ceiling's atomic total. Moving a share hands
 * its bytes over, and `release` gives them back to the ceiling.
 */
#include "util/memory_ceiling.h"

#include <utility>

namespace korvalin {

MemoryCeiling::Share::Share(Share&& other) noexcept
    : ceiling_(std::move(other.ceiling_)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryCeiling::Share& MemoryCeiling::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    ceiling_ = std::move(other.ceiling_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool MemoryCeiling::Share::grow(std::size_t bytes) {
  if (!ceiling_) {
    bytes_ += bytes;
    return true;
  }
  std::size_t held = ceiling_->held_.load(std::memory_order_relaxed);
  do {
    // Testing `held` against the limit minus `bytes` avoids overflowing `held + bytes`. A failed
    // exchange reloads `held`, so the test reruns on the fresh total.
    if (bytes > ceiling_->limit_ || held > ceiling_->limit_ - bytes) return false;
  } while (!ceiling_->held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  bytes_ += bytes;
  return true;
}

void MemoryCeiling::Share::release() {
  if (ceiling_ && bytes_ > 0) ceiling_->held_.fetch_sub(bytes_, std::memory_order_relaxed);
  bytes_ = 0;
}

}  // namespace korvalin
