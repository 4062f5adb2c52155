/*
 * Builds one worker's Prometheus families and turns each finished RequestRecord into counter
 * increments and histogram observations, then merges several workers' collected families into one
 * text exposition. Labeled children are reached through flat slot numbers computed from endpoint,
 * route, upstream, status class, model and token type. LazyChildren and WorkerHistogramFamily add
 * a child only on its slot's first use, so the label lambdas run once per slot. timings sums
 * histogram buckets across workers before reading quantiles. scrape writes the externally read
 * gauges into the first worker only, then collects and merges.
 */
#include "metrics/metrics.h"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <sstream>

#include "metrics/quantile.h"

namespace korvalin::metrics {

namespace {

using prometheus::Counter;
using prometheus::Gauge;

// 1 ms to 120 s.
const std::vector<double> kSecondsBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                     0.5,   1,      2.5,   5,    10,    30,    60,  120};
// Powers of four from 1 to 4^13, as OpenTelemetry's GenAI conventions advise for token counts.
const std::vector<double> kTokenBuckets = {1,     4,      16,      64,      256,      1024,     4096,
                                                   16384, 65536, 262144, 1048576, 4194304, 16777216, 67108864};

// The operations the token histogram distinguishes, in operation_index order; an endpoint that
// names none counts as chat.
constexpr std::size_t kOperations = 3;
// Gives the row of kOperationLabels and of token_usage_'s slots: "chat" is 0, "embeddings" 1, and
// every other operation string 2, so the result is always below kOperations.
std::size_t operation_index(api::Endpoint endpoint) {
  const std::string_view op = api::endpoint_info(endpoint).operation;
  return op == "chat" ? 0 : op == "embeddings" ? 1 : 2;
}
constexpr std::string_view kOperationLabels[kOperations] = {"chat", "embeddings", "text_completion"};

std::string text(std::string_view s) { return std::string(s); }

// Converts a clock duration to fractional seconds, the unit of kSecondsBuckets; 1500 ms gives 1.5.
double seconds(RequestRecord::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Member order matters here. labels_ is built first because the slot counts of requests_, tokens_
// and token_usage_ read its upstream and model counts, and registry_ precedes every family
// registered on it. Each slot count is the product of the dimensions that record and record_tokens
// multiply together, so an index computed there stays below it.
Metrics::Metrics(const Config& config)
    : labels_(config),
      registry_(std::make_shared<prometheus::Registry>()),
      requests_family_(&prometheus::BuildCounter()
                            .Name("korvalin_requests_total")
                            .Help("Requests answered, by endpoint, route (local, remote or none), upstream and "
                                  "status class")
                            .Register(*registry_)),
      tokens_family_(&prometheus::BuildCounter()
                          .Name("korvalin_tokens_total")
                          .Help("Tokens reported by answers, by route, model (configured models, else other) "
                                "and type (input, output, or the parts reported beside them: cache_read, "
                                "cache_write, reasoning)")
                          .Register(*registry_)),
      guard_findings_family_(&prometheus::BuildCounter()
                                  .Name("korvalin_guard_findings_total")
                                  .Help("Secrets the guard found in bodies bound for remote upstreams, by rule and "
                                        "by what it did with the request (redacted, blocked, warned)")
                                  .Register(*registry_)),
      requests_(*requests_family_, api::kEndpoints * kRoutes * labels_.upstream_count() * kStatusClasses),
      duration_("korvalin_request_duration_seconds", "Time from the arrival of a whole request to the end of its answer",
                kSecondsBuckets, api::kEndpoints * kRoutes),
      ttfb_("korvalin_time_to_first_byte_seconds",
            "Time from the arrival of a whole request until the answer's first body bytes were handed to "
            "the connection; for a stream, the time to its first event (first token)",
            kSecondsBuckets, api::kEndpoints * kRoutes),
      tokens_(*tokens_family_, kRoutes * labels_.model_count() * kTokenTypes),
      token_usage_("gen_ai_client_token_usage",
                   "Tokens used per request, by operation, requested model and token type "
                   "(OpenTelemetry GenAI convention)",
                   kTokenBuckets, kOperations * labels_.model_count() * kTokenTypes) {
  // One child per FailureKind is made up front, so record can index failures_ by the kind's
  // numeric value without a lock or lookup.
  auto& failures = prometheus::BuildCounter()
                       .Name("korvalin_upstream_failures_total")
                       .Help("Failed upstream calls, by kind: connect, timeout, body, decode, or http_status "
                             "(the upstream answered outside 2xx)")
                       .Register(*registry_);
  for (std::size_t k = 0; k < kFailureKinds; ++k) {
    failures_[k] = &failures.Add({{"kind", text(failure_label(static_cast<FailureKind>(k)))}});
  }
  // Unlabeled gauges: Add({}) makes the family's single child.
  streams_in_flight_ = &prometheus::BuildGauge()
                            .Name("korvalin_streams_in_flight")
                            .Help("Streamed answers being relayed now")
                            .Register(*registry_)
                            .Add({});
  client_connections_ = &prometheus::BuildGauge()
                             .Name("korvalin_client_connections")
                             .Help("Open client connections")
                             .Register(*registry_)
                             .Add({});
  auto& upstream = prometheus::BuildGauge()
                       .Name("korvalin_upstream_connections")
                       .Help("Open upstream connections: idle in the pool, or busy carrying a call")
                       .Register(*registry_);
  upstream_idle_ = &upstream.Add({{"state", "idle"}});
  upstream_busy_ = &upstream.Add({{"state", "busy"}});
  // Without configured clients the two client families are never registered, so they are absent
  // from the exposition. clients_ then stays empty, and record's client lookup always misses.
  if (config.server.clients.empty()) return;
  auto& client_requests = prometheus::BuildCounter()
                              .Name("korvalin_client_requests_total")
                              .Help("Requests answered for each configured client (server.clients), by the key they "
                                    "carried")
                              .Register(*registry_);
  auto& client_tokens = prometheus::BuildCounter()
                            .Name("korvalin_client_tokens_total")
                            .Help("Input and output tokens reported by the answers of each configured client's "
                                  "requests")
                            .Register(*registry_);
  // Keyed by client name; a repeated name replaces the earlier entry in clients_.
  for (const ClientConfig& client : config.server.clients) {
    clients_[client.name] = ClientCounters{
        &client_requests.Add({{"client", client.name}}),
        &client_tokens.Add({{"client", client.name}, {"type", text(token_type_label(TokenType::Input))}}),
        &client_tokens.Add({{"client", client.name}, {"type", text(token_type_label(TokenType::Output))}})};
  }
}

// An upstream id at or above upstream_count is folded into labels_.no_upstream(), so an unknown or
// absent upstream still lands in a labeled slot.
void Metrics::record(const RequestRecord& r, RequestRecord::Clock::time_point end) {
  const auto endpoint = static_cast<std::size_t>(r.endpoint);
  const auto route = static_cast<std::size_t>(r.route);
  const std::size_t status = status_class(r.status);
  const std::size_t upstream = r.upstream < labels_.upstream_count() ? r.upstream : labels_.no_upstream();

  // Row-major index over endpoint, route, upstream and status class. With 3 routes, 2 upstream ids
  // and 5 status classes, endpoint 1, route 2, upstream 1 and status 3 give ((1*3+2)*2+1)*5+3 =
  // 58.
  const std::size_t request_slot = ((endpoint * kRoutes + route) * labels_.upstream_count() + upstream) *
                                       kStatusClasses + status;
  requests_
      .at(request_slot, [&] {
        return prometheus::Labels{{"endpoint", text(api::endpoint_info(r.endpoint).label)},
                                  {"route", text(route_label(r.route))},
                                  {"upstream", labels_.upstream_name(static_cast<LabelId>(upstream))},
                                  {"status_class", text(status_class_label(status))}};
      })
      .Increment();

  const std::size_t timing_slot = endpoint * kRoutes + route;
  // Shared by duration_ and ttfb_, which use the same slot numbering: endpoint times kRoutes plus
  // route.
  auto timing_labels = [&] {
    return WorkerHistogramFamily::Labels{{"endpoint", text(api::endpoint_info(r.endpoint).label)},
                                         {"route", text(route_label(r.route))}};
  };
  duration_.at(timing_slot, timing_labels).observe(seconds(end - r.start));
  // Time to first byte is observed only for records that carry first_byte; duration is always
  // observed.
  if (r.first_byte) ttfb_.at(timing_slot, timing_labels).observe(seconds(*r.first_byte - r.start));

  if (r.failure) failures_[static_cast<std::size_t>(*r.failure)]->Increment();
  if (r.input_tokens) record_tokens(r, TokenType::Input, *r.input_tokens);
  if (r.output_tokens) record_tokens(r, TokenType::Output, *r.output_tokens);
  if (r.cache_read_tokens) record_tokens(r, TokenType::CacheRead, *r.cache_read_tokens);
  if (r.cache_write_tokens) record_tokens(r, TokenType::CacheWrite, *r.cache_write_tokens);
  if (r.reasoning_tokens) record_tokens(r, TokenType::Reasoning, *r.reasoning_tokens);
  // Only names present in clients_ are counted; others are ignored. Absent token counts add zero,
  // so the request still counts without tokens.
  if (!r.client_name.empty()) {
    if (auto it = clients_.find(r.client_name); it != clients_.end()) {
      it->second.requests->Increment();
      it->second.input_tokens->Increment(static_cast<double>(r.input_tokens.value_or(0)));
      it->second.output_tokens->Increment(static_cast<double>(r.output_tokens.value_or(0)));
    }
  }
  // Each finding goes through Family::Add with its rule and action labels rather than a slot, so
  // the family's own lookup runs on every call. One request with two rules adds two.
  for (std::string_view rule : r.guard_rules) {
    guard_findings_family_->Add({{"rule", std::string(rule)}, {"action", std::string(r.guard_action)}}).Increment();
  }
}

// A missing model id, or one at or above model_count, is counted under labels_.other_model(). The
// same count feeds tokens_ and token_usage_, which share the model and token-type layout under a
// different leading dimension: route for tokens_, operation for token_usage_.
void Metrics::record_tokens(const RequestRecord& r, TokenType type, std::uint64_t count) {
  const std::size_t model = r.model && *r.model < labels_.model_count() ? *r.model : labels_.other_model();
  const auto route = static_cast<std::size_t>(r.route);
  const auto t = static_cast<std::size_t>(type);
  const auto value = static_cast<double>(count);
  tokens_
      .at((route * labels_.model_count() + model) * kTokenTypes + t,
          [&] {
            return prometheus::Labels{{"route", text(route_label(r.route))},
                                      {"model", labels_.model_name(static_cast<LabelId>(model))},
                                      {"type", text(token_type_label(type))}};
          })
      .Increment(value);
  const std::size_t op = operation_index(r.endpoint);
  token_usage_
      .at((op * labels_.model_count() + model) * kTokenTypes + t,
          [&] {
            return WorkerHistogramFamily::Labels{
                {"gen_ai_operation_name", text(kOperationLabels[op])},
                {"gen_ai_request_model", labels_.model_name(static_cast<LabelId>(model))},
                {"gen_ai_token_type", text(token_type_label(type))}};
          })
      .observe(value);
}

namespace {

// One route's buckets of a histogram family, summed over the endpoints and the workers.
TimingQuantiles route_quantiles(std::span<const Metrics* const> workers,
                                const WorkerHistogramFamily& (*family)(const Metrics&), std::string_view route) {
  // Buckets are summed by position. The first worker with any buckets sets the length, and a
  // worker with more buckets contributes only that many. The upper bounds come from whichever
  // worker was summed last.
  std::vector<Bucket> summed;
  for (const Metrics* worker : workers) {
    const auto buckets = family(*worker).summed_where("route", route);
    if (summed.empty()) summed.resize(buckets.size());
    for (std::size_t i = 0; i < buckets.size() && i < summed.size(); ++i) {
      summed[i].upper_bound = buckets[i].upper_bound;
      summed[i].cumulative += buckets[i].cumulative_count;
    }
  }
  TimingQuantiles out;
  // The count is the last bucket's cumulative count; with no buckets at all it stays 0.
  if (!summed.empty()) out.count = summed.back().cumulative;
  out.p50 = histogram_quantile(0.5, summed);
  out.p95 = histogram_quantile(0.95, summed);
  return out;
}

// Label vectors compare element by element, so the same labels in a different order do not match.
bool same_labels(const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) { return a.label == b.label; }

// Adds `from`'s samples to `into`'s of the same name and labels; the others are added as they are.
void merge_families(std::vector<prometheus::MetricFamily>& into, std::vector<prometheus::MetricFamily> from) {
  for (prometheus::MetricFamily& theirs : from) {
    // Families are matched by name; a family only the other worker has is moved in whole.
    auto family = std::find_if(into.begin(), into.end(), [&](const auto& f) { return f.name == theirs.name; });
    if (family == into.end()) {
      into.push_back(std::move(theirs));
      continue;
    }
    for (prometheus::ClientMetric& metric : theirs.metric) {
      auto mine = std::find_if(family->metric.begin(), family->metric.end(),
                               [&](const auto& m) { return same_labels(m, metric); });
      if (mine == family->metric.end()) {
        family->metric.push_back(std::move(metric));
        continue;
      }
      // Every typed field is summed whatever the family's type, so one path serves counters,
      // gauges and histograms. Gauges therefore add up across workers, which makes
      // streams_in_flight the total over all workers.
      mine->counter.value += metric.counter.value;
      mine->gauge.value += metric.gauge.value;
      mine->untyped.value += metric.untyped.value;
      mine->histogram.sample_count += metric.histogram.sample_count;
      mine->histogram.sample_sum += metric.histogram.sample_sum;
      // Buckets are summed pairwise up to the shorter list; extra buckets on either side keep
      // their own counts.
      for (std::size_t i = 0; i < mine->histogram.bucket.size() && i < metric.histogram.bucket.size(); ++i) {
        mine->histogram.bucket[i].cumulative_count += metric.histogram.bucket[i].cumulative_count;
      }
    }
  }
}

}  // namespace

RouteTimings Metrics::timings(std::span<const Metrics* const> workers) {
  const std::string_view local = route_label(Route::Local);
  const std::string_view remote = route_label(Route::Remote);
  // Captureless lambdas, so they convert to the family-selector function pointer that
  // route_quantiles takes.
  const auto ttfb = [](const Metrics& m) -> const WorkerHistogramFamily& { return m.ttfb_; };
  const auto duration = [](const Metrics& m) -> const WorkerHistogramFamily& { return m.duration_; };
  return RouteTimings{route_quantiles(workers, ttfb, local), route_quantiles(workers, ttfb, remote),
                      route_quantiles(workers, duration, local), route_quantiles(workers, duration, remote)};
}

std::vector<prometheus::MetricFamily> Metrics::collect() const {
  // The registry holds only the counter and gauge families. The three worker histograms are
  // spliced in after a named family, or appended when it is missing. Both timing histograms go
  // right after korvalin_requests_total, duration second, so the order becomes requests, duration,
  // time to first byte.
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  // In the order they were always exposed: each histogram after the counter before it.
  const auto after = [&](std::string_view name, prometheus::MetricFamily family) {
    auto at = std::find_if(families.begin(), families.end(), [&](const auto& f) { return f.name == name; });
    families.insert(at == families.end() ? at : at + 1, std::move(family));
  };
  after("korvalin_requests_total", ttfb_.collect());
  after("korvalin_requests_total", duration_.collect());
  after("korvalin_tokens_total", token_usage_.collect());
  return families;
}

std::string Metrics::scrape(std::span<Metrics* const> workers, const ScrapeGauges& gauges) {
  // No workers yields an empty exposition.
  if (workers.empty()) return {};
  // The gauges are set on the first worker only. merge_families then adds the other workers'
  // same-labeled gauges to it, so each appears once, with whatever the other workers' gauge
  // children hold added in.
  Metrics& first = *workers.front();
  first.client_connections_->Set(static_cast<double>(gauges.client_connections));
  first.upstream_idle_->Set(static_cast<double>(gauges.upstream_idle));
  first.upstream_busy_->Set(static_cast<double>(gauges.upstream_busy));
  std::vector<prometheus::MetricFamily> families = first.collect();
  for (std::size_t i = 1; i < workers.size(); ++i) merge_families(families, workers[i]->collect());
  std::ostringstream out;
  prometheus::TextSerializer{}.Serialize(out, families);
  return std::move(out).str();
}

}  // namespace korvalin::metrics
