#include "plan/daily_budget.h"

namespace korvalin::plan {

std::optional<std::uint64_t> budget_retry_after(std::uint64_t daily_tokens, std::uint64_t used, std::int64_t used_day,
                                                std::int64_t now_unix_ms) {
  const std::int64_t today = utc_day(now_unix_ms);
  if (used_day != today || used < daily_tokens) return std::nullopt;
  const std::int64_t midnight_ms = (today + 1) * kMillisPerDay;
  // Rounded up: a client that retries when told finds the new day begun.
  const std::int64_t wait_ms = midnight_ms - now_unix_ms;
  const auto seconds = static_cast<std::uint64_t>((wait_ms + 999) / 1000);
  return seconds == 0 ? 1 : seconds;
}

}  // namespace korvalin::plan
