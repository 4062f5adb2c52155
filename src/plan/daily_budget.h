#pragma once
// A client's daily token budget: spent once its tokens of the current UTC day reach
// daily_tokens, and free again at the next UTC midnight. Free of clocks: the caller passes the
// time, so that the day's turn can be tested. Budgets are per instance: replicas behind a
// balancer each keep their own.

#include <cstdint>
#include <optional>

namespace korvalin::plan {

inline constexpr std::int64_t kMillisPerDay = 86'400'000;

// The UTC day number of a time in milliseconds since the epoch (days since 1970-01-01).
constexpr std::int64_t utc_day(std::int64_t unix_ms) {
  return unix_ms >= 0 ? unix_ms / kMillisPerDay : -((-unix_ms + kMillisPerDay - 1) / kMillisPerDay);
}

// The seconds a client must wait (for retry-after) when its budget is spent: `used` tokens were
// counted on UTC day `used_day`, and it is `now_unix_ms`. Tokens of an earlier day count for
// nothing. Nothing when the client may go on; at least 1 second when it may not.
std::optional<std::uint64_t> budget_retry_after(std::uint64_t daily_tokens, std::uint64_t used, std::int64_t used_day,
                                                std::int64_t now_unix_ms);

}  // namespace korvalin::plan
