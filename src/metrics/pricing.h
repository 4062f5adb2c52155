#pragma once
// What a request's tokens cost at the configured prices: an estimate for the page, never a
// bill. The two API styles count input differently (usage/usage.h): an OpenAI-style input count
// includes the cache reads it details, Anthropic's leaves them and the cache writes out. The
// arithmetic takes the style, so that cached tokens are priced once, at their own tier.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "usage/dialect.h"

namespace korvalin::metrics {

struct TokenCounts {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
};

// Whether an answer's input count holds its cache reads and writes (OpenAI-style) or leaves
// them out (Anthropic's Messages).
enum class InputCount : std::uint8_t { HoldsCache, LeavesCacheOut };

InputCount input_count_of(usage::Dialect dialect);

// The price of exactly this model name; null when none is configured.
const PriceConfig* find_price(const std::vector<PriceConfig>& pricing, std::string_view model);

// Dollars for these tokens at this price. Input tokens are billed at the input price less those
// already billed as cache reads or writes (an input count smaller than its cache parts is
// taken as all cached).
double estimated_cost(const PriceConfig& price, const TokenCounts& tokens, InputCount style);

}  // namespace korvalin::metrics
