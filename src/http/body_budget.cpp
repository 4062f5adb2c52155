/*
 * Keeps one process-wide count of buffered body bytes against a fixed limit, and ties each body's
 * share to a move-only charge that returns it on release or destruction.
 */
#include "http/body_budget.h"

#include <utility>

#include "http/limits.h"

namespace korvalin::http {

BodyBudget& BodyBudget::process() {
  static BodyBudget budget(kMaxBufferedBodiesBytes);
  return budget;
}

bool BodyBudget::take(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Testing limit_ - used, not used + bytes, cannot overflow, since take never lets used pass
    // limit_; a failed exchange reloads used and repeats the test.
    if (bytes > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void BodyBudget::give_back(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

BodyCharge::BodyCharge(BodyCharge&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyCharge& BodyCharge::operator=(BodyCharge&& other) noexcept {
  if (this != &other) {
    // What this charge already holds goes back to its own budget before it takes over the other's.
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyCharge::grow(std::size_t bytes) {
  if (!budget_ || bytes == 0) return true;
  if (!budget_->take(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void BodyCharge::release() {
  if (budget_ && bytes_ > 0) budget_->give_back(bytes_);
  bytes_ = 0;
}

}  // namespace korvalin::http
