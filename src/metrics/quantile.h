#pragma once
// A quantile read from a histogram's buckets, as Prometheus's histogram_quantile reads it: the
// bucket that holds the rank, interpolated linearly within it. The page's p50 and p95 come from
// the histograms /metrics exposes, so the two never disagree on what was measured.

#include <cstdint>
#include <optional>
#include <vector>

namespace korvalin::metrics {

struct Bucket {
  double upper_bound = 0;          // the last bucket's is +Inf
  std::uint64_t cumulative = 0;    // observations at or below upper_bound
};

// Empty when nothing was observed. A rank in the +Inf bucket gives the highest finite bound.
std::optional<double> histogram_quantile(double q, const std::vector<Bucket>& buckets);

}  // namespace korvalin::metrics
