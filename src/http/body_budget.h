#pragma once
// What request bodies cost the process together. Each connection bounds what it holds on its
// own, but many connections add up: every request body, from its first byte until the Request
// that carries it goes, draws on one process-wide budget shared by both protocols. Past it a
// body is refused (HTTP/1.1: 503, HTTP/2: REFUSED_STREAM) instead of kept, so that the memory
// parked in bodies has one ceiling however many clients send at once.
//
// The count is one atomic updated with relaxed operations: it orders nothing, it only has to
// stay exact and never pass its limit.

#include <atomic>
#include <cstddef>

namespace korvalin::http {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The budget every connection draws on: kMaxBufferedBodiesBytes.
  static BodyBudget& process();

  // Takes `bytes`, or nothing when they would take the count past the limit.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes);

  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// The share of a budget that one request body holds, given back when the charge goes: it
// travels with the Request, so a body handed to a handler stays counted until the handler lets
// the request go. Move-only; an empty charge (no budget) counts nothing and refuses nothing.
class BodyCharge {
 public:
  BodyCharge() = default;
  explicit BodyCharge(BodyBudget& budget) : budget_(&budget) {}
  ~BodyCharge() { release(); }
  BodyCharge(BodyCharge&& other) noexcept;
  BodyCharge& operator=(BodyCharge&& other) noexcept;
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;

  // `bytes` more of the body are to be kept; false, taking nothing, when the budget is spent.
  bool grow(std::size_t bytes);
  // The body was dropped: everything held goes back. The charge can grow again afterwards.
  void release();

  std::size_t bytes() const { return bytes_; }

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace korvalin::http
