/*
 * Builds the JSON body of GET /stats/summary from one statistics snapshot. Small helpers turn
 * token, route, period, timing and page counts into json::Object values. summary_body merges the
 * page's members with a "stats" member, per-route timing quantiles, whether pricing is configured
 * and the time of reading. Helpers take one another's objects out of their Value and add members
 * to them, so related records share the same field names.
 */
#include "proxy/page_summary.h"

#include "carry/stats_read.h"
#include "json/value.h"
#include "metrics/labels.h"
#include "proxy/service_endpoints.h"

namespace korvalin::proxy {

namespace {

json::Value tokens_value(const metrics::TokenCounts& t) {
  return json::Object{
      {"cache_read_tokens", t.cache_read},
      {"cache_write_tokens", t.cache_write},
      {"input_tokens", t.input},
      {"output_tokens", t.output},
  };
}

json::Value route_value(const metrics::RouteTotals& r) {
  // The token object is widened with the request count, so a route carries the same four token
  // members as a session entry, plus "requests".
  json::Object out = std::get<json::Object>(tokens_value(r.tokens).v);
  out.emplace("requests", r.requests);
  return out;
}

json::Value period_value(const metrics::PeriodTotals& p) {
  return json::Object{
      {"kept_local_cost", p.kept_local_cost},
      {"local", route_value(p.local)},
      {"remote", route_value(p.remote)},
      {"remote_cost", p.remote_cost},
      {"unpriced_requests", p.unpriced_requests},
  };
}

// An absent quantile is written as a default json::Value, not as a number such as 0.
json::Value optional_number(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(); }

json::Value timing_value(const metrics::TimingQuantiles& t) {
  return json::Object{{"count", t.count}, {"p50_seconds", optional_number(t.p50)}, {"p95_seconds", optional_number(t.p95)}};
}

json::Value page_value(const metrics::PageCounts& page, std::int64_t now_unix_ms) {
  json::Array hour;
  for (const auto& m : page.last_hour(now_unix_ms)) {
    hour.push_back(json::Object{
        {"local_requests", m.local_requests},
        {"minute_unix_ms", m.minute * 60'000},
        {"remote_requests", m.remote_requests},
        {"tokens", m.tokens},
    });
  }
  json::Object failures;
  // One member per failure kind, named by failure_label, so a kind counted zero still gets its
  // member.
  for (std::size_t i = 0; i < metrics::kFailureKinds; ++i) {
    failures.emplace(std::string(metrics::failure_label(static_cast<metrics::FailureKind>(i))), page.failures[i]);
  }
  json::Object rules;
  for (const auto& [rule, n] : page.guard_rules) rules.emplace(rule, n);
  json::Array sessions;
  // The array keeps newest_first order. Each entry is the session's token object plus its cost,
  // whether that cost is incomplete, its request counts and its id.
  for (const auto& e : page.sessions.newest_first()) {
    json::Object entry = std::get<json::Object>(tokens_value(e.tokens).v);
    entry.emplace("cost_incomplete", e.cost_unpriced);
    entry.emplace("estimated_cost", e.estimated_cost);
    entry.emplace("id", e.id);
    entry.emplace("last_unix_ms", e.last_unix_ms);
    entry.emplace("local_requests", e.local_requests);
    entry.emplace("requests", e.requests);
    sessions.push_back(std::move(entry));
  }
  return json::Object{
      {"all_time", period_value(page.all_time)},
      {"failures", std::move(failures)},
      {"fallbacks", page.fallbacks},
      {"guard_rules", std::move(rules)},
      {"last_hour", std::move(hour)},
      {"sessions", std::move(sessions)},
      {"today", period_value(page.today)},
  };
}

}  // namespace

// The page's own members come first from page_value. Then "stats", "timings", "pricing_configured"
// and "now_unix_ms" are added to the same object, and the whole is serialised once.
std::string summary_body(const carry::AppState& state, std::int64_t now_unix_ms) {
  const std::uint64_t processed = carry::requests_processed(state);
  // The page and the statistics beside it come from the same reading of every worker's.
  const metrics::ProxyStats s = carry::stats_snapshot(state);
  json::Object body = std::get<json::Object>(page_value(s.page, now_unix_ms).v);
  body.emplace("stats", stats_value(state, s, processed));
  // The histograms are apart from the statistics' lock: timings are not counts to compare.
  json::Object timings;
  // Without metrics the "timings" member is still written, as an empty object.
  if (state.metrics) {
    const std::vector<metrics::Metrics*> workers = carry::all_metrics(state);
    // all_metrics gives mutable pointers. They are copied into a vector of const pointers, the
    // form Metrics::timings takes for all workers at once.
    const metrics::RouteTimings t =
        metrics::Metrics::timings(std::vector<const metrics::Metrics*>(workers.begin(), workers.end()));
    timings.emplace("local", json::Object{{"duration", timing_value(t.local_duration)}, {"ttfb", timing_value(t.local_ttfb)}});
    timings.emplace("remote",
                    json::Object{{"duration", timing_value(t.remote_duration)}, {"ttfb", timing_value(t.remote_ttfb)}});
  }
  body.emplace("timings", std::move(timings));
  // True once config.pricing holds any entry.
  body.emplace("pricing_configured", !state.config.pricing.empty());
  body.emplace("now_unix_ms", now_unix_ms);
  return json::to_string(json::Value(std::move(body)));
}

}  // namespace korvalin::proxy
