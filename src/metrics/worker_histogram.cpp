/*
 * Each histogram keeps one non-cumulative counter per bucket plus a sum, made cumulative only when
 * read; a family holds a fixed array of slots, each null until its owning thread first asks for
 * it, and scrapes on other threads reach the published children through acquire loads.
 */
#include "metrics/worker_histogram.h"

#include <algorithm>
#include <limits>

namespace korvalin::metrics {

// One counter more than there are bounds: the last is the +Inf bucket.
WorkerHistogram::WorkerHistogram(const std::vector<double>& bounds)
    : bounds_(bounds), counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

void WorkerHistogram::observe(double value) {
  // Prometheus buckets are "less than or equal": the first bound not below the value.
  const auto bucket = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  // One writer: a load and a store, no read-modify-write.
  counts_[bucket].store(counts_[bucket].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  sum_.store(sum_.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
}

prometheus::ClientMetric::Histogram WorkerHistogram::read() const {
  prometheus::ClientMetric::Histogram out;
  std::uint64_t cumulative = 0;
  out.bucket.reserve(bounds_.size() + 1);
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    out.bucket.push_back({cumulative, i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity()});
  }
  // The +Inf bucket's cumulative count is the number of observations.
  out.sample_count = cumulative;
  out.sample_sum = sum_.load(std::memory_order_relaxed);
  return out;
}

WorkerHistogramFamily::WorkerHistogramFamily(std::string name, std::string help, const std::vector<double>& bounds,
                                             std::size_t slots)
    : name_(std::move(name)),
      help_(std::move(help)),
      bounds_(bounds),
      slots_(std::make_unique<std::atomic<Child*>[]>(slots)),
      size_(slots) {}

WorkerHistogram& WorkerHistogramFamily::add(std::size_t index, Labels labels) {
  std::sort(labels.begin(), labels.end());
  // owned_ keeps each child alive at a fixed address, so the pointer stored in its slot stays
  // valid for scrapes.
  auto& child = owned_.emplace_back(std::make_unique<Child>(std::move(labels), bounds_));
  // Published whole: a scrape that finds the pointer finds its labels.
  slots_[index].store(child.get(), std::memory_order_release);
  return child->histogram;
}

prometheus::MetricFamily WorkerHistogramFamily::collect() const {
  prometheus::MetricFamily family;
  family.name = name_;
  family.help = help_;
  family.type = prometheus::MetricType::Histogram;
  for (std::size_t i = 0; i < size_; ++i) {
    const Child* child = slots_[i].load(std::memory_order_acquire);
    if (!child) continue;
    prometheus::ClientMetric metric;
    metric.label = child->labels;
    metric.histogram = child->histogram.read();
    family.metric.push_back(std::move(metric));
  }
  return family;
}

std::vector<prometheus::ClientMetric::Bucket> WorkerHistogramFamily::summed_where(std::string_view label,
                                                                                 std::string_view value) const {
  std::vector<prometheus::ClientMetric::Bucket> summed;
  for (std::size_t i = 0; i < size_; ++i) {
    const Child* child = slots_[i].load(std::memory_order_acquire);
    if (!child) continue;
    const bool matches = std::any_of(child->labels.begin(), child->labels.end(),
                                     [&](const auto& l) { return l.name == label && l.value == value; });
    if (!matches) continue;
    const auto read = child->histogram.read();
    // The first match's buckets, bounds included, seed the sum; with no match the result is empty.
    if (summed.empty()) {
      summed = read.bucket;
      continue;
    }
    // Buckets are added by position, which holds because every child of the family is built on the
    // same bounds_.
    for (std::size_t b = 0; b < summed.size(); ++b) summed[b].cumulative_count += read.bucket[b].cumulative_count;
  }
  return summed;
}

}  // namespace korvalin::metrics
