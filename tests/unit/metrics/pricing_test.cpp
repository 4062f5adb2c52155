/*
 * Checks the cost estimate and the two lookups it relies on. estimated_cost is compared against
 * hand-worked dollar sums for each way a dialect may count cached input. find_price is checked for
 * exact model-name matching, and input_count_of for which dialect keeps cache tokens apart from
 * input.
 */
#include "metrics/pricing.h"

#include <gtest/gtest.h>

namespace korvalin::metrics {
namespace {

// Dollars per million: input 3, output 15, cache reads 0.30, cache writes 3.75.
const PriceConfig kTiered{"claude-sonnet-4", 3, 15, 0.3, 3.75};
// No cache prices: cached tokens cost what input does.
const PriceConfig kFlat{"flat", 2, 8, std::nullopt, std::nullopt};

// One pricing case. Token counts run input, output, cache reads, cache writes, and dollars is the
// sum worked out by hand.
struct Case {
  const char* name;
  const PriceConfig* price;
  TokenCounts tokens;
  InputCount style;
  double dollars;
};

// Lets gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EstimatedCost : public ::testing::TestWithParam<Case> {};

TEST_P(EstimatedCost, PricesEachTokenOnceAtItsTier) {
  const Case& c = GetParam();
  // The 1e-12 tolerance absorbs rounding from dividing per-million prices.
  EXPECT_NEAR(estimated_cost(*c.price, c.tokens, c.style), c.dollars, 1e-12);
}

// Each case's name becomes the test suffix, so names must be unique and use only letters, digits
// and underscores. In the HoldsCache cases the cached reads sit inside input. 10'000 input holding
// 8000 cached leaves 2000 at 3, giving 0.006 + 0.0015 + 0.0024 = 0.0099 with the output. Where 500
// cached exceed 100 input, no uncached input is left and only 500 × 0.30 is billed. With no cache
// prices, LeavesCacheOut bills 4000 reads and 1000 writes at the input price of 2.
INSTANTIATE_TEST_SUITE_P(
    Tiers, EstimatedCost,
    ::testing::Values(
        Case{"nothing", &kTiered, {}, InputCount::HoldsCache, 0},
        Case{"input_and_output", &kTiered, {1'000'000, 1'000'000, 0, 0}, InputCount::HoldsCache, 18},
        // Anthropic's input leaves the cache out: all three are billed in full at their tiers.
        Case{"messages_cache_apart", &kTiered, {1000, 500, 10'000, 2000}, InputCount::LeavesCacheOut,
             (1000 * 3 + 500 * 15 + 10'000 * 0.3 + 2000 * 3.75) / 1e6},
        // OpenAI's prompt_tokens hold the cached ones: those are billed once, at the read price.
        Case{"openai_cache_inside_input", &kTiered, {10'000, 100, 8000, 0}, InputCount::HoldsCache,
             (2000 * 3 + 100 * 15 + 8000 * 0.3) / 1e6},
        Case{"cache_larger_than_input_is_all_cached", &kTiered, {100, 0, 500, 0}, InputCount::HoldsCache,
             500 * 0.3 / 1e6},
        Case{"flat_price_for_cache", &kFlat, {1000, 1000, 4000, 1000}, InputCount::LeavesCacheOut,
             (1000 * 2 + 1000 * 8 + 4000 * 2 + 1000 * 2) / 1e6},
        Case{"flat_price_cache_inside_input_costs_as_input", &kFlat, {5000, 0, 4000, 0}, InputCount::HoldsCache,
             5000 * 2 / 1e6}),
    [](const auto& info) { return std::string(info.param.name); });

// find_price returns a pointer into the vector it was given. A longer name that starts with a
// priced one finds nothing, and so do a name in other case and an empty list.
TEST(Pricing, FindsExactlyTheNamedModel) {
  const std::vector<PriceConfig> pricing{kTiered, kFlat};
  EXPECT_EQ(find_price(pricing, "flat"), &pricing[1]);
  EXPECT_EQ(find_price(pricing, "claude-sonnet-4"), &pricing[0]);
  EXPECT_EQ(find_price(pricing, "claude-sonnet-4-20250514"), nullptr);
  EXPECT_EQ(find_price(pricing, "FLAT"), nullptr);
  EXPECT_EQ(find_price({}, "flat"), nullptr);
}

// Messages is the one dialect whose input excludes cache tokens; every other listed dialect counts
// them inside input.
TEST(Pricing, OnlyMessagesLeaveTheCacheOutOfInput) {
  EXPECT_EQ(input_count_of(usage::Dialect::Messages), InputCount::LeavesCacheOut);
  for (auto d : {usage::Dialect::Chat, usage::Dialect::Responses, usage::Dialect::Completions,
                 usage::Dialect::Embeddings}) {
    EXPECT_EQ(input_count_of(d), InputCount::HoldsCache);
  }
}

}  // namespace
}  // namespace korvalin::metrics
