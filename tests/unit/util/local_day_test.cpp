#include "util/local_day.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace korvalin {
namespace {

// The local date of `t` as localtime_r gives it, as days since 1970-01-01.
std::int64_t reference_day(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  std::tm date{};
  date.tm_year = local.tm_year;
  date.tm_mon = local.tm_mon;
  date.tm_mday = local.tm_mday;
  return static_cast<std::int64_t>(timegm(&date)) / 86400;
}

class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

struct Zone {
  const char* name;
  std::time_t from;  // walked minute by minute for two days, around an offset change or midnight
};

// Each walk crosses local midnight and, where the zone has one, an offset change: a cached offset
// kept past its change, or a day computed from the wrong offset, gives another day for some minute.
TEST(LocalDay, AgreesWithLocaltimeEveryMinuteAcrossMidnightsAndOffsetChanges) {
  const std::vector<Zone> zones = {
      {"UTC", 1'700'000'000},
      {"America/New_York", 1'710'054'000 - 86'400},     // 2024-03-10 02:00 EST becomes 03:00 EDT
      {"America/New_York", 1'730'613'600 - 86'400},     // 2024-11-03 02:00 EDT becomes 01:00 EST
      {"Asia/Kathmandu", 1'700'000'000},                // +05:45
      {"Australia/Lord_Howe", 1'712'412'000 - 86'400},  // 2024-04-07: +11:00 becomes +10:30
      {"Pacific/Chatham", 1'712'412'000 - 86'400},      // +13:45 becomes +12:45
  };
  for (const Zone& zone : zones) {
    ZoneScope scope(zone.name);
    LocalDay clock;
    for (std::time_t t = zone.from; t < zone.from + 2 * 86'400; t += 60) {
      ASSERT_EQ(clock.day_of(t), reference_day(t)) << zone.name << " at " << t;
    }
  }
}

}  // namespace
}  // namespace korvalin
