#pragma once
// What the page at / shows beside the traffic report (/stats): today's counts next to the
// all-time ones, the last hour minute by minute, failures by kind, guard findings by rule, the
// estimated spend and the recent coding sessions. Kept inside ProxyStats and fed in the same
// write, so that one read gives the page and /stats the same moment. Free of clocks: the caller
// says when a request ended and which day that was.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "metrics/labels.h"
#include "metrics/pricing.h"
#include "metrics/request_record.h"
#include "metrics/session_table.h"

namespace korvalin::metrics {

struct RouteTotals {
  std::uint64_t requests = 0;
  TokenCounts tokens;
};

struct PeriodTotals {
  RouteTotals local;
  RouteTotals remote;
  // Estimated at the configured prices: what the remote calls cost, and what the local answers
  // would have cost had they gone remote under the name the client asked for.
  double remote_cost = 0;
  double kept_local_cost = 0;
  // Requests with tokens whose model has no configured price: the estimate leaves them out.
  std::uint64_t unpriced_requests = 0;
};

struct MinuteTotals {
  std::int64_t minute = -1;  // minutes since the epoch; -1: an empty slot
  std::uint64_t local_requests = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t tokens = 0;  // input and output
};

struct PageCounts {
  static constexpr std::size_t kMinutes = 60;

  PeriodTotals all_time;
  PeriodTotals today;
  std::int64_t today_number = -1;  // the caller's day number of `today`
  std::array<MinuteTotals, kMinutes> minutes{};  // by minute modulo kMinutes
  std::array<std::uint64_t, kFailureKinds> failures{};
  std::uint64_t fallbacks = 0;  // local calls without room, sent on to the remote upstream
  std::map<std::string, std::uint64_t, std::less<>> guard_rules;  // the guard's names: bounded
  SessionTable sessions;

  // Counts a finished request that reached a planner. `session` is the raw header value (empty:
  // none); `day` the local day number of `end_unix_ms`.
  void count(const RequestRecord& record, std::string_view session, const std::vector<PriceConfig>& pricing,
             std::int64_t end_unix_ms, std::int64_t day);

  // Adds another worker's counts: the all-time and failure counts summed; today's and each
  // minute's summed where both hold the same day or minute, else the later one kept (the other's
  // was already over); sessions as SessionTable::merge.
  void merge(const PageCounts& other);

  // The last kMinutes minutes up to `now_unix_ms`, oldest first, empty minutes as zeros.
  std::vector<MinuteTotals> last_hour(std::int64_t now_unix_ms) const;
};

}  // namespace korvalin::metrics
