/*
 * Checks histogram_quantile on cumulative buckets, each pairing an upper bound with the count of
 * observations at or below it. The rank q × total is located in its bucket and interpolated
 * linearly from the previous bound, or from 0 for the first bucket.
 */
#include "metrics/quantile.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvalin::metrics {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
  const char* name;
  double q;
  std::vector<Bucket> buckets;
  std::optional<double> expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HistogramQuantile : public ::testing::TestWithParam<Case> {};

TEST_P(HistogramQuantile, ReadsTheRankInItsBucket) {
  const Case& c = GetParam();
  const auto got = histogram_quantile(c.q, c.buckets);
  // An empty result must match exactly; values are compared only when both exist.
  ASSERT_EQ(got.has_value(), c.expected.has_value());
  if (got) {
    EXPECT_NEAR(*got, *c.expected, 1e-9);
  }
}

// In p95_in_the_upper_bucket the rank is 0.95 × 100 = 95. That lies past the 90 at 0.1, so 5 of
// that bucket's 10 give 0.1 + 0.9 × 0.5 = 0.55. No observations, or no buckets, give no value.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistogramQuantile,
    ::testing::Values(
        Case{"nothing_observed", 0.5, {{0.1, 0}, {1, 0}, {kInf, 0}}, std::nullopt},
        Case{"no_buckets", 0.5, {}, std::nullopt},
        // 10 observations, all between 0.1 and 1: the median halfway through that bucket.
        Case{"within_one_bucket", 0.5, {{0.1, 0}, {1, 10}, {kInf, 10}}, 0.55},
        Case{"first_bucket_from_zero", 0.5, {{0.1, 4}, {1, 4}, {kInf, 4}}, 0.05},
        Case{"p95_in_the_upper_bucket", 0.95, {{0.1, 90}, {1, 100}, {kInf, 100}}, 0.1 + 0.9 * 0.5},
        // Past the last finite bound the estimate is that bound.
        Case{"rank_in_inf_bucket", 0.95, {{0.1, 1}, {1, 2}, {kInf, 10}}, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvalin::metrics
