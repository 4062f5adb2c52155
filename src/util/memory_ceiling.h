#pragma once
// One ceiling on the bytes many holders keep in memory together, such as every whole answer in
// flight: each holder takes a share and grows it as its bytes arrive, and a growth that would
// pass the ceiling is refused, so the holder can give up instead of the process growing without
// bound. A share gives its bytes back when it is destroyed, from any thread.

#include <atomic>
#include <cstddef>
#include <memory>

namespace korvalin {

class MemoryCeiling {
 public:
  explicit MemoryCeiling(std::size_t limit) : limit_(limit) {}
  MemoryCeiling(const MemoryCeiling&) = delete;
  MemoryCeiling& operator=(const MemoryCeiling&) = delete;

  std::size_t limit() const { return limit_; }
  // The bytes all shares hold now.
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

  // What one holder counts against a ceiling. A share of no ceiling (default-made, or made from
  // a null pointer) grows without limit.
  class Share {
   public:
    Share() = default;
    explicit Share(std::shared_ptr<MemoryCeiling> ceiling) : ceiling_(std::move(ceiling)) {}
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }

    // Adds `bytes` to the share; false, adding nothing, when the ceiling would be passed.
    bool grow(std::size_t bytes);
    // Gives every byte back; the share may grow again afterwards.
    void release();
    std::size_t bytes() const { return bytes_; }

   private:
    std::shared_ptr<MemoryCeiling> ceiling_;
    std::size_t bytes_ = 0;
  };

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace korvalin
