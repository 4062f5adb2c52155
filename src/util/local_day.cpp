/*
 * Caches the UTC offset once per quarter hour, then shifts the time by that offset before dividing
 * it into days.
 */
#include "util/local_day.h"

namespace korvalin {

namespace {

constexpr std::int64_t kQuarterSecs = 15 * 60;
constexpr std::int64_t kDaySecs = 24 * 60 * 60;

// Rounds down, so `floor_div(-1, 900)` is -1 rather than 0 for moments before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::int64_t LocalDay::day_of(std::time_t t) {
  const auto secs = static_cast<std::int64_t>(t);
  const std::int64_t quarter = floor_div(secs, kQuarterSecs);
  if (quarter != quarter_) {
    std::tm local{};
    offset_ = localtime_r(&t, &local) != nullptr ? local.tm_gmtoff : 0;
    quarter_ = quarter;
  }
  return floor_div(secs + offset_, kDaySecs);
}

}  // namespace korvalin
