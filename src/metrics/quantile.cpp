/*
 * Walks the cumulative buckets to the first that reaches q times the total and interpolates
 * linearly within it.
 */
#include "metrics/quantile.h"

#include <cmath>

namespace korvalin::metrics {

std::optional<double> histogram_quantile(double q, const std::vector<Bucket>& buckets) {
  if (buckets.empty() || buckets.back().cumulative == 0) return std::nullopt;
  const double rank = q * static_cast<double>(buckets.back().cumulative);
  double lower = 0;
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const Bucket& b = buckets[i];
    // Requiring more than `below` skips empty buckets: with q of 0 the rank is 0, and the first
    // bucket holding any observation answers with its lower bound.
    if (static_cast<double>(b.cumulative) >= rank && b.cumulative > below) {
      if (std::isinf(b.upper_bound)) return i == 0 ? std::nullopt : std::optional<double>(lower);
      const double inside = static_cast<double>(b.cumulative - below);
      return lower + (b.upper_bound - lower) * (rank - static_cast<double>(below)) / inside;
    }
    lower = b.upper_bound;
    below = b.cumulative;
  }
  return lower;
}

}  // namespace korvalin::metrics
