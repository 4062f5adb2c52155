// The daily budget's arithmetic: when it is spent, when it renews, and the wait until then.

#include "plan/daily_budget.h"

#include <gtest/gtest.h>

namespace korvalin::plan {
namespace {

// 2026-12-18T00:00:00Z and the day number it starts.
constexpr std::int64_t kDayStart = 1'797'552'000'000;
// kDayStart is 20,805 × 86,400,000 ms exactly, so kDay is that day's number with no remainder; the
// last test pins it.
constexpr std::int64_t kDay = kDayStart / kMillisPerDay;

// budget_retry_after gives nothing while used is below limit or used_day is not today. Otherwise
// it gives the seconds to the next UTC midnight, rounded up. At noon, 86,400,000 − 43,200,000 ms
// leaves 43,200 s; at 86,399,001 ms, 999 ms remain, which rounds up to 1.
TEST(DailyBudget, SpentUntilTheNextUtcMidnight) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::uint64_t used;
    std::int64_t used_day;
    std::int64_t now;
    std::optional<std::uint64_t> retry_after;
  };
  const Case cases[] = {
      {"nothing_used", 100, 0, -1, kDayStart + 1000, std::nullopt},
      {"one_token_left", 100, 99, kDay, kDayStart + 1000, std::nullopt},
      {"reached_at_the_day_start", 100, 100, kDay, kDayStart, 86400},
      {"passed_at_noon", 100, 250, kDay, kDayStart + 43'200'000, 43200},
      {"a_part_second_rounds_up", 100, 100, kDay, kDayStart + 86'399'001, 1},
      {"the_last_millisecond_waits_one_second", 100, 100, kDay, kDayStart + 86'399'999, 1},
      {"renewed_at_midnight", 100, 100, kDay, kDayStart + kMillisPerDay, std::nullopt},
      {"yesterdays_tokens_count_for_nothing", 100, 5000, kDay - 1, kDayStart + 5, std::nullopt},
      {"a_count_from_a_later_day_is_not_today", 100, 5000, kDay + 1, kDayStart + 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(budget_retry_after(c.limit, c.used, c.used_day, c.now), c.retry_after);
  }
}

TEST(DailyBudget, UtcDayNumbers) {
  EXPECT_EQ(utc_day(0), 0);
  EXPECT_EQ(utc_day(kMillisPerDay - 1), 0);
  EXPECT_EQ(utc_day(kMillisPerDay), 1);
  // Days are floored, not truncated toward zero: one millisecond before the epoch is day -1.
  EXPECT_EQ(utc_day(-1), -1);
  EXPECT_EQ(utc_day(kDayStart), 20'805);
}

}  // namespace
}  // namespace korvalin::plan
