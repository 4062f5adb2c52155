/*
 * Looks up a model's configured price by exact name and turns token counts into an estimated
 * dollar cost at per-million-token rates.
 */
#include "metrics/pricing.h"

#include <algorithm>

namespace korvalin::metrics {

InputCount input_count_of(usage::Dialect dialect) {
  return dialect == usage::Dialect::Messages ? InputCount::LeavesCacheOut : InputCount::HoldsCache;
}

const PriceConfig* find_price(const std::vector<PriceConfig>& pricing, std::string_view model) {
  for (const PriceConfig& price : pricing) {
    if (price.model == model) return &price;
  }
  return nullptr;
}

double estimated_cost(const PriceConfig& price, const TokenCounts& tokens, InputCount style) {
  constexpr double kPerMillion = 1e-6;
  std::uint64_t uncached = tokens.input;
  // With input 1000 and cache reads 300, 700 are priced as input; input 100 against 300 cached
  // gives 0, never an underflow.
  if (style == InputCount::HoldsCache) {
    const std::uint64_t cached = tokens.cache_read + tokens.cache_write;
    uncached = tokens.input - std::min(tokens.input, cached);
  }
  // A missing cache price falls back to the input price.
  const double cache_read = price.cache_read.value_or(price.input);
  const double cache_write = price.cache_write.value_or(price.input);
  return kPerMillion * (static_cast<double>(uncached) * price.input + static_cast<double>(tokens.output) * price.output +
                        static_cast<double>(tokens.cache_read) * cache_read +
                        static_cast<double>(tokens.cache_write) * cache_write);
}

}  // namespace korvalin::metrics
