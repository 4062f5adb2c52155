// Every worker counts into a shard of its own and a read sums them: whatever worker each request
// ended on, the sum must read as one record fed every request would.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "metrics/proxy_stats.h"
#include "stats_counters.h"

namespace korvalin::metrics {
namespace {

// Times are in milliseconds, so end_ms / kDay is the day number.
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 24 * 60 * kMinute;
// Only "big" is priced, with a cache-read price but no cache-write price. Every other model name
// in the cases has no price.
const std::vector<PriceConfig> kPricing{{"big", 2, 10, 0.5, std::nullopt}};

// One finished request and the worker it ended on.
struct Ended {
  // worker chooses which of the three shards gets the request; the reference record gets every
  // request.
  int worker = 0;
  Route route = Route::None;
  std::string model;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  TokenSource tokens_from = TokenSource::WholeAnswer;
  std::string session;
  std::int64_t end_ms = 0;
  bool stream_broke = false;
  std::optional<FailureKind> failure;
  bool fell_back = false;
  std::vector<std::string_view> rules;

  // Each builder copies the request and changes only its own fields, so builders chain, as in
  // .broke(...).found(...).
  Ended broke(FailureKind kind) const {
    Ended e = *this;
    e.stream_broke = true;
    e.failure = kind;
    return e;
  }
  Ended failed(FailureKind kind) const {
    Ended e = *this;
    e.failure = kind;
    return e;
  }
  Ended fell_back_with(std::vector<std::string_view> found) const {
    Ended e = *this;
    e.fell_back = true;
    e.rules = std::move(found);
    return e;
  }
  Ended found(std::vector<std::string_view> found) const {
    Ended e = *this;
    e.rules = std::move(found);
    return e;
  }
};

Ended at(int worker, Route route, std::string model, std::uint64_t input, std::uint64_t output, TokenSource from,
         std::string session, std::int64_t end_ms) {
  Ended e;
  e.worker = worker;
  e.route = route;
  e.model = std::move(model);
  e.input = input;
  e.output = output;
  e.tokens_from = from;
  e.session = std::move(session);
  e.end_ms = end_ms;
  return e;
}

// What RequestTrack does with a request: its stream's start, then the record at its end.
void feed(ProxyStats& s, const Ended& e) {
  RequestRecord r;
  r.endpoint = api::Endpoint::ChatCompletions;
  r.route = e.route;
  r.model_name = e.model;
  r.planned = true;
  r.tokens_from = e.tokens_from;
  // Tokens are added only when there are some. Cache reads are a tenth of input and reasoning half
  // of output, so 1'000'000 input and 100'000 output give 100'000 cache reads and 50'000
  // reasoning.
  if (e.input + e.output > 0) r.add_tokens(e.input, e.output, e.input / 10, 0, e.output / 2);
  r.stream_broke = e.stream_broke;
  r.failure = e.failure;
  r.fell_back = e.fell_back;
  r.guard_rules = e.rules;
  // Any rule found marks the record redacted, so the guard counters move with the rules.
  if (!e.rules.empty()) r.guard_action = "redacted";
  // The stream start is recorded before the record is counted. A local start is named
  // "local-model", the same name count() uses for local answers.
  if (e.tokens_from == TokenSource::Stream) {
    if (e.route == Route::Local) {
      s.record_local_stream_start("local-model");
    } else {
      s.record_remote_stream_start(e.model);
    }
  }
  s.count(r, "local-model");
  // The page takes the session, the price list, the end time for its minute slots and the day
  // number for today.
  s.page.count(r, e.session, kPricing, e.end_ms, e.end_ms / kDay);
  // Each model's requests stand for one client's here: two clients, with days that turn.
  r.client_name = e.model;
  s.count_client(r, e.end_ms / kDay);
}

// The record's counters and the page's own.
std::vector<std::uint64_t> counters(const ProxyStats& s) {
  std::vector<std::uint64_t> all = record_counters(s);
  all.push_back(s.page.fallbacks);
  // The day number is cast so it sits in the same list and compares with the counters.
  all.push_back(static_cast<std::uint64_t>(s.page.today_number));
  return all;
}

// Flattens a route's totals so one comparison covers them all.
std::vector<std::uint64_t> route_totals(const RouteTotals& t) {
  return {t.requests, t.tokens.input, t.tokens.output, t.tokens.cache_read, t.tokens.cache_write};
}

// Costs are sums of doubles: added in another order they may differ in the last bits, never more.
void expect_cost(double got, double want) { EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::abs(want))); }

// Compares one period's counts exactly and its two costs within expect_cost's tolerance.
void expect_period(const PeriodTotals& got, const PeriodTotals& want, const char* which) {
  SCOPED_TRACE(which);
  EXPECT_EQ(route_totals(got.local), route_totals(want.local));
  EXPECT_EQ(route_totals(got.remote), route_totals(want.remote));
  expect_cost(got.remote_cost, want.remote_cost);
  expect_cost(got.kept_local_cost, want.kept_local_cost);
  EXPECT_EQ(got.unpriced_requests, want.unpriced_requests);
}

// Covers everything a merge must combine: counters, clients, models, both periods, every minute
// slot, failures, guard rules, and sessions in newest-first order.
void expect_same(const ProxyStats& got, const ProxyStats& want) {
  EXPECT_EQ(counters(got), counters(want));
  // Sizes are checked before lookups, so an extra entry in the sum fails too.
  ASSERT_EQ(got.per_client.size(), want.per_client.size());
  for (const auto& [name, c] : want.per_client) {
    SCOPED_TRACE("client " + name);
    ASSERT_TRUE(got.per_client.contains(name));
    const ClientStats& g = got.per_client.at(name);
    EXPECT_EQ(std::tie(g.requests, g.input_tokens, g.output_tokens, g.day, g.day_tokens),
              std::tie(c.requests, c.input_tokens, c.output_tokens, c.day, c.day_tokens));
  }
  ASSERT_EQ(got.per_model.size(), want.per_model.size());
  for (const auto& [name, m] : want.per_model) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.per_model.contains(name));
    const ModelStats& g = got.per_model.at(name);
    EXPECT_EQ(std::tie(g.requests, g.input_tokens, g.output_tokens, g.stream_requests, g.details.cache_read,
                       g.details.cache_write, g.details.reasoning),
              std::tie(m.requests, m.input_tokens, m.output_tokens, m.stream_requests, m.details.cache_read,
                       m.details.cache_write, m.details.reasoning));
  }
  expect_period(got.page.all_time, want.page.all_time, "all time");
  expect_period(got.page.today, want.page.today, "today");
  // Each slot's minute stamp is compared as well as its counts, so a slot still holding an older
  // minute fails.
  for (std::size_t i = 0; i < PageCounts::kMinutes; ++i) {
    const MinuteTotals& g = got.page.minutes[i];
    const MinuteTotals& w = want.page.minutes[i];
    EXPECT_EQ(std::tie(g.minute, g.local_requests, g.remote_requests, g.tokens),
              std::tie(w.minute, w.local_requests, w.remote_requests, w.tokens))
        << "minute slot " << i;
  }
  EXPECT_EQ(got.page.failures, want.page.failures);
  EXPECT_EQ(got.page.guard_rules, want.page.guard_rules);
  const auto& gs = got.page.sessions.newest_first();
  const auto& ws = want.page.sessions.newest_first();
  ASSERT_EQ(gs.size(), ws.size());
  for (std::size_t i = 0; i < ws.size(); ++i) {
    SCOPED_TRACE("session " + ws[i].id);
    EXPECT_EQ(gs[i].id, ws[i].id);
    EXPECT_EQ(std::tie(gs[i].requests, gs[i].local_requests, gs[i].last_unix_ms, gs[i].cost_unpriced),
              std::tie(ws[i].requests, ws[i].local_requests, ws[i].last_unix_ms, ws[i].cost_unpriced));
    // route_totals is reused with zero requests, so only the session's token counts are compared.
    EXPECT_EQ(route_totals({0, gs[i].tokens}), route_totals({0, ws[i].tokens}));
    expect_cost(gs[i].estimated_cost, ws[i].estimated_cost);
  }
}

struct Case {
  const char* name;
  std::vector<Ended> requests;  // in the order they ended
};

// Makes count sessions with distinct ids and rising end times, spread round-robin over the three
// workers, all on the priced model.
std::vector<Ended> many_sessions(int count) {
  std::vector<Ended> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(at(i % 3, Route::Remote, "big", 100, 10, TokenSource::WholeAnswer, "s" + std::to_string(i),
                     1000 + i * 10));
  }
  return out;
}

// The first case crosses every path feed can take. It has priced and unpriced remote answers and
// local answers, remote and local streams, a broken local stream and a broken remote stream with
// their failure kinds, a bypass, a timeout with no tokens, and a fallback and a stream carrying
// guard rules. In the day case worker 0 sees only day 0 while the later requests are on day 1. In
// the minute case the shards hold different minutes for the same slots.
const std::vector<Case> kCases = {
    {"every kind of request, on two workers",
     {
         at(0, Route::Remote, "big", 1'000'000, 100'000, TokenSource::WholeAnswer, "a", 1000),
         at(1, Route::Local, "small", 50, 5, TokenSource::WholeAnswer, "a", 2000),
         at(1, Route::Remote, "big", 10, 20, TokenSource::Stream, "b", 3000),
         at(0, Route::Local, "small", 7, 3, TokenSource::Stream, "", 4000).broke(FailureKind::Body),
         at(0, Route::Remote, "other", 4, 4, TokenSource::BypassAnswer, "b", 5000),
         at(1, Route::Remote, "big", 0, 0, TokenSource::None, "c", 6000).failed(FailureKind::Timeout),
         at(1, Route::Remote, "unpriced", 8, 8, TokenSource::WholeAnswer, "a", 7000).fell_back_with({"aws", "jwt"}),
         at(0, Route::Remote, "big", 1, 1, TokenSource::Stream, "c", 8000).broke(FailureKind::Decode).found({"aws"}),
     }},
    {"a session on every worker is one session, with its latest activity",
     {
         at(0, Route::Remote, "big", 1, 1, TokenSource::WholeAnswer, "same", 1000),
         at(2, Route::Remote, "big", 3, 3, TokenSource::WholeAnswer, "same", 5000),
         at(1, Route::Local, "small", 2, 2, TokenSource::WholeAnswer, "same", 9000),
         at(2, Route::Remote, "big", 3, 3, TokenSource::WholeAnswer, "later", 9500),
     }},
    {"today is the latest day any worker saw",
     {
         at(0, Route::Remote, "big", 10, 10, TokenSource::WholeAnswer, "", kDay - 1000),
         at(1, Route::Remote, "big", 20, 20, TokenSource::WholeAnswer, "", kDay - 500),
         at(1, Route::Local, "small", 30, 30, TokenSource::WholeAnswer, "", kDay + 1000),
         at(2, Route::Remote, "big", 40, 40, TokenSource::WholeAnswer, "", kDay + 2000),
     }},
    {"a minute slot holds the latest minute any worker saw, summed over the workers that saw it",
     {
         at(0, Route::Remote, "big", 1, 1, TokenSource::WholeAnswer, "", 5 * kMinute),
         at(1, Route::Remote, "big", 2, 2, TokenSource::WholeAnswer, "", 5 * kMinute + 10),
         at(1, Route::Local, "small", 3, 3, TokenSource::WholeAnswer, "", 65 * kMinute),
         at(0, Route::Remote, "big", 4, 4, TokenSource::WholeAnswer, "", 66 * kMinute),
         at(2, Route::Remote, "big", 5, 5, TokenSource::WholeAnswer, "", 66 * kMinute + 20),
     }},
    {"more sessions than are kept: the most recently active over every worker", many_sessions(80)},
    {"one worker idle", {at(1, Route::Remote, "big", 1, 1, TokenSource::WholeAnswer, "x", 1000)}},
};

// Whichever order the shards are read in: a stale shard read first or last.
TEST(ShardMerge, SumOfShardsReadsAsOneRecordFedEveryRequest) {
  // Each shard is read first in one of the three orders.
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
  for (const Case& c : kCases) {
    for (const std::vector<int>& order : orders) {
      SCOPED_TRACE(::testing::Message() << c.name << ", shards read in order " << order[0] << order[1] << order[2]);
      ProxyStats one;
      // One shard per worker index used in the cases; the idle-worker case leaves shards 0 and 2
      // empty.
      ProxyStats shards[3];
      for (const Ended& e : c.requests) {
        feed(one, e);
        // Each request goes to the reference record and to its worker's shard, in the order the
        // requests ended.
        feed(shards[e.worker], e);
      }
      ProxyStats sum;
      // Every order merges into an empty record, so each sum starts from zero.
      for (int i : order) sum.merge(shards[i]);
      expect_same(sum, one);
    }
  }
}

}  // namespace
}  // namespace korvalin::metrics
