/*
 * Checks PageCounts, the tallies behind the status page. They cover all-time and today totals
 * split by route, costs estimated from PriceConfig, per-session totals, a per-minute record of the
 * last hour, failure kinds, fallbacks and guard-rule hits. count takes the record, a session id,
 * the price list, a time in milliseconds and a day number. A new day number starts today afresh.
 */
#include "metrics/page_counts.h"

#include <gtest/gtest.h>

namespace korvalin::metrics {
namespace {

constexpr std::int64_t kMinute = 60'000;

RequestRecord record(Route route, std::string model, std::uint64_t input, std::uint64_t output,
                     api::Endpoint endpoint = api::Endpoint::ChatCompletions) {
  RequestRecord r;
  r.route = route;
  r.endpoint = endpoint;
  r.model_name = std::move(model);
  r.add_tokens(input, output);
  return r;
}

// From the costs below, "big" costs 2 per million input tokens, 10 per million output and 0.2 per
// million cache reads.
const std::vector<PriceConfig> kPricing{{"big", 2, 10, 0.2, std::nullopt}};

TEST(PageCounts, SplitsRoutesPricesBothAndStartsEachDayAfresh) {
  PageCounts p;
  // 1M input costs 2 and 100k output costs 1, so the remote cost is 3.
  p.count(record(Route::Remote, "big", 1'000'000, 100'000), "s1", kPricing, 0, 1);
  // The local answer's 500k input would have cost 1, which counts as cost kept local.
  p.count(record(Route::Local, "big", 500'000, 0), "s1", kPricing, 1000, 1);
  // A model with no price adds its request and its 10 input tokens, but no cost; it counts as
  // unpriced.
  p.count(record(Route::Remote, "unpriced", 10, 10), "", kPricing, 2000, 1);
  EXPECT_EQ(p.all_time.remote.requests, 2u);
  EXPECT_EQ(p.all_time.local.requests, 1u);
  EXPECT_EQ(p.all_time.remote.tokens.input, 1'000'010u);
  EXPECT_DOUBLE_EQ(p.all_time.remote_cost, 2 + 1);
  EXPECT_DOUBLE_EQ(p.all_time.kept_local_cost, 1);
  EXPECT_EQ(p.all_time.unpriced_requests, 1u);
  ASSERT_EQ(p.sessions.newest_first().size(), 1u);
  EXPECT_EQ(p.sessions.newest_first()[0].requests, 2u);
  EXPECT_DOUBLE_EQ(p.sessions.newest_first()[0].estimated_cost, 3);  // the local answer costs nothing

  // Day number 2 starts today afresh while the all-time totals keep growing.
  p.count(record(Route::Local, "small", 1, 1), "", kPricing, 3000, 2);
  EXPECT_EQ(p.today.local.requests, 1u);
  EXPECT_EQ(p.today.remote.requests, 0u);
  EXPECT_DOUBLE_EQ(p.today.remote_cost, 0);
  EXPECT_EQ(p.all_time.local.requests, 2u);
}

TEST(PageCounts, MessagesInputIsPricedWithItsCacheBeside) {
  PageCounts p;
  RequestRecord r = record(Route::Remote, "big", 1'000'000, 0, api::Endpoint::Messages);
  r.add_tokens(0, 0, 1'000'000, 0);
  p.count(r, "", kPricing, 0, 1);
  // For Messages, the 1M input is priced in full (2) with the 1M cache read added on top (0.2).
  EXPECT_DOUBLE_EQ(p.all_time.remote_cost, 2 + 0.2);
  RequestRecord chat = record(Route::Remote, "big", 1'000'000, 0);
  chat.add_tokens(0, 0, 1'000'000, 0);
  p.count(chat, "", kPricing, 0, 1);
  // For chat, the same counts add only 0.2: the cache reads are taken out of the input before the
  // input is priced.
  EXPECT_DOUBLE_EQ(p.all_time.remote_cost, 2 + 0.2 + 0.2);
}

TEST(PageCounts, TheLastHourDropsOlderMinutes) {
  PageCounts p;
  // t0 is minute 1000.
  const std::int64_t t0 = 1000 * kMinute;
  p.count(record(Route::Remote, "m", 3, 4), "", {}, t0, 1);
  p.count(record(Route::Local, "m", 1, 1), "", {}, t0 + 30 * kMinute, 1);
  p.count(record(Route::Local, "m", 1, 1), "", {}, t0 + 30 * kMinute + 5, 1);

  // last_hour returns kMinutes slots ending at the given minute. The last slot is minute 1030, so
  // t0's minute sits at index kMinutes - 31.
  auto hour = p.last_hour(t0 + 30 * kMinute);
  ASSERT_EQ(hour.size(), PageCounts::kMinutes);
  EXPECT_EQ(hour.back().minute, 1030);
  EXPECT_EQ(hour.back().local_requests, 2u);
  EXPECT_EQ(hour[PageCounts::kMinutes - 31].remote_requests, 1u);
  // 3 input plus 4 output tokens give 7.
  EXPECT_EQ(hour[PageCounts::kMinutes - 31].tokens, 7u);

  // An hour on, the first minute's slot is someone else's: it shows as empty.
  hour = p.last_hour(t0 + 60 * kMinute);
  std::uint64_t remote = 0;
  for (const auto& m : hour) remote += m.remote_requests;
  EXPECT_EQ(remote, 0u);
  p.count(record(Route::Remote, "m", 1, 0), "", {}, t0 + 60 * kMinute, 1);  // same slot as t0
  EXPECT_EQ(p.last_hour(t0 + 60 * kMinute).back().remote_requests, 1u);
}

TEST(PageCounts, CountsFailuresAndGuardRules) {
  PageCounts p;
  RequestRecord r = record(Route::Remote, "m", 0, 0);
  r.fail(FailureKind::Timeout);
  // Each listed rule counts, duplicates included, so aws-access-key reaches 2.
  r.guard_rules = {"aws-access-key", "aws-access-key", "jwt"};
  r.fell_back = true;
  p.count(r, "", {}, 0, 1);
  p.count(record(Route::Local, "m", 1, 1), "", {}, 0, 1);
  // Only the record flagged fell_back adds to the fallback count.
  EXPECT_EQ(p.fallbacks, 1u);
  EXPECT_EQ(p.failures[static_cast<std::size_t>(FailureKind::Timeout)], 1u);
  EXPECT_EQ(p.guard_rules.at("aws-access-key"), 2u);
  EXPECT_EQ(p.guard_rules.at("jwt"), 1u);
}

}  // namespace
}  // namespace korvalin::metrics
