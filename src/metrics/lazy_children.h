#pragma once
// The children of one metric family, indexed by a small number computed from label ids. A child
// is added to the family the first time its label set is used and kept in its slot from then
// on, so recording reads one atomic pointer and touches only the child's own counters; only
// label sets that occurred are exposed.

#include <prometheus/family.h>
#include <prometheus/labels.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace korvalin::metrics {

template <class T>
class LazyChildren {
 public:
  LazyChildren(prometheus::Family<T>& family, std::size_t size)
      : family_(family), slots_(std::make_unique<std::atomic<T*>[]>(size)) {}

  // `make` returns the labels of slot `index` and the child's constructor arguments are `args`;
  // both are used only the first time.
  template <class MakeLabels, class... Args>
  T& at(std::size_t index, MakeLabels&& make, const Args&... args) {
    if (T* child = slots_[index].load(std::memory_order_acquire)) return *child;
    std::lock_guard lock(mutex_);
    if (T* child = slots_[index].load(std::memory_order_relaxed)) return *child;
    T& child = family_.Add(make(), args...);
    slots_[index].store(&child, std::memory_order_release);
    return child;
  }

 private:
  prometheus::Family<T>& family_;
  std::unique_ptr<std::atomic<T*>[]> slots_;
  std::mutex mutex_;  // taken only when a slot is filled
};

}  // namespace korvalin::metrics
