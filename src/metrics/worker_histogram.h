#pragma once
// The histograms of one worker's metrics. prometheus-cpp's Histogram takes a mutex for every
// observation; these are written by their worker's thread alone, so an observation is a few
// relaxed loads and stores (no locked instruction), and a scrape on any thread reads them as
// relaxed atomics: a scrape may see an observation's bucket before its sum, never a torn value.
// Children are made on a label set's first use, like LazyChildren, and only those are exposed.

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::metrics {

class WorkerHistogram {
 public:
  // `bounds`: the upper bounds of the buckets, ascending; +Inf follows. Outlives the histogram.
  explicit WorkerHistogram(const std::vector<double>& bounds);

  // On the owning thread only.
  void observe(double value);

  // Cumulative, as the exposition has it; from any thread.
  prometheus::ClientMetric::Histogram read() const;

 private:
  const std::vector<double>& bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, not cumulative; +Inf last
  std::atomic<double> sum_{0};
};

class WorkerHistogramFamily {
 public:
  using Labels = std::vector<prometheus::ClientMetric::Label>;

  WorkerHistogramFamily(std::string name, std::string help, const std::vector<double>& bounds, std::size_t slots);

  // The child of slot `index`, made with the labels `make()` returns on its first use. On the
  // owning thread only.
  template <class MakeLabels>
  WorkerHistogram& at(std::size_t index, MakeLabels&& make) {
    if (Child* child = slots_[index].load(std::memory_order_relaxed)) return child->histogram;
    return add(index, make());
  }

  // The children used so far; from any thread.
  prometheus::MetricFamily collect() const;

  // The children used so far whose `label` is `value`, their buckets summed (cumulative).
  std::vector<prometheus::ClientMetric::Bucket> summed_where(std::string_view label, std::string_view value) const;

 private:
  struct Child {
    Child(Labels l, const std::vector<double>& bounds) : labels(std::move(l)), histogram(bounds) {}
    Labels labels;
    WorkerHistogram histogram;
  };
  WorkerHistogram& add(std::size_t index, Labels labels);

  std::string name_;
  std::string help_;
  const std::vector<double>& bounds_;
  std::unique_ptr<std::atomic<Child*>[]> slots_;
  std::size_t size_;
  std::vector<std::unique_ptr<Child>> owned_;  // touched by the owning thread only
};

}  // namespace korvalin::metrics
