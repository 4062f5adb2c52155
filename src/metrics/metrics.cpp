#include "metrics/metrics.h"

#include <prometheus/text_serializer.h>

#include <sstream>

#include "metrics/quantile.h"

namespace korvalin::metrics {

namespace {

using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;

// 1 ms to 120 s.
const Histogram::BucketBoundaries kSecondsBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                     0.5,   1,      2.5,   5,    10,    30,    60,  120};
// Powers of four from 1 to 4^13, as OpenTelemetry's GenAI conventions advise for token counts.
const Histogram::BucketBoundaries kTokenBuckets = {1,     4,      16,      64,      256,      1024,     4096,
                                                   16384, 65536, 262144, 1048576, 4194304, 16777216, 67108864};

// The operations the token histogram distinguishes, in operation_index order; an endpoint that
// names none counts as chat.
constexpr std::size_t kOperations = 3;
std::size_t operation_index(api::Endpoint endpoint) {
  const std::string_view op = api::endpoint_info(endpoint).operation;
  return op == "chat" ? 0 : op == "embeddings" ? 1 : 2;
}
constexpr std::string_view kOperationLabels[kOperations] = {"chat", "embeddings", "text_completion"};

std::string text(std::string_view s) { return std::string(s); }

double seconds(RequestRecord::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Metrics::Metrics(const Config& config)
    : labels_(config),
      registry_(std::make_shared<prometheus::Registry>()),
      requests_family_(&prometheus::BuildCounter()
                            .Name("korvalin_requests_total")
                            .Help("Requests answered, by endpoint, route (local, remote or none), upstream and "
                                  "status class")
                            .Register(*registry_)),
      duration_family_(&prometheus::BuildHistogram()
                            .Name("korvalin_request_duration_seconds")
                            .Help("Time from the arrival of a whole request to the end of its answer")
                            .Register(*registry_)),
      ttfb_family_(&prometheus::BuildHistogram()
                        .Name("korvalin_time_to_first_byte_seconds")
                        .Help("Time from the arrival of a whole request until the answer's first body bytes were handed to "
                              "the connection; for a stream, the time to its first event (first token)")
                        .Register(*registry_)),
      tokens_family_(&prometheus::BuildCounter()
                          .Name("korvalin_tokens_total")
                          .Help("Tokens reported by answers, by route, model (configured models, else other) "
                                "and type (input, output, or the parts reported beside them: cache_read, "
                                "cache_write, reasoning)")
                          .Register(*registry_)),
      token_usage_family_(&prometheus::BuildHistogram()
                               .Name("gen_ai_client_token_usage")
                               .Help("Tokens used per request, by operation, requested model and token type "
                                     "(OpenTelemetry GenAI convention)")
                               .Register(*registry_)),
      guard_findings_family_(&prometheus::BuildCounter()
                                  .Name("korvalin_guard_findings_total")
                                  .Help("Secrets the guard found in bodies bound for remote upstreams, by rule and "
                                        "by what it did with the request (redacted, blocked, warned)")
                                  .Register(*registry_)),
      requests_(*requests_family_, api::kEndpoints * kRoutes * labels_.upstream_count() * kStatusClasses),
      duration_(*duration_family_, api::kEndpoints * kRoutes),
      ttfb_(*ttfb_family_, api::kEndpoints * kRoutes),
      tokens_(*tokens_family_, kRoutes * labels_.model_count() * kTokenTypes),
      token_usage_(*token_usage_family_, kOperations * labels_.model_count() * kTokenTypes) {
  auto& failures = prometheus::BuildCounter()
                       .Name("korvalin_upstream_failures_total")
                       .Help("Failed upstream calls, by kind: connect, timeout, body, decode, or http_status "
                             "(the upstream answered outside 2xx)")
                       .Register(*registry_);
  for (std::size_t k = 0; k < kFailureKinds; ++k) {
    failures_[k] = &failures.Add({{"kind", text(failure_label(static_cast<FailureKind>(k)))}});
  }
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
  for (const ClientConfig& client : config.server.clients) {
    clients_[client.name] = ClientCounters{
        &client_requests.Add({{"client", client.name}}),
        &client_tokens.Add({{"client", client.name}, {"type", text(token_type_label(TokenType::Input))}}),
        &client_tokens.Add({{"client", client.name}, {"type", text(token_type_label(TokenType::Output))}})};
  }
}

void Metrics::record(const RequestRecord& r, RequestRecord::Clock::time_point end) {
  const auto endpoint = static_cast<std::size_t>(r.endpoint);
  const auto route = static_cast<std::size_t>(r.route);
  const std::size_t status = status_class(r.status);
  const std::size_t upstream = r.upstream < labels_.upstream_count() ? r.upstream : labels_.no_upstream();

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
  auto timing_labels = [&] {
    return prometheus::Labels{{"endpoint", text(api::endpoint_info(r.endpoint).label)},
                              {"route", text(route_label(r.route))}};
  };
  duration_.at(timing_slot, timing_labels, kSecondsBuckets).Observe(seconds(end - r.start));
  if (r.first_byte) ttfb_.at(timing_slot, timing_labels, kSecondsBuckets).Observe(seconds(*r.first_byte - r.start));

  if (r.failure) failures_[static_cast<std::size_t>(*r.failure)]->Increment();
  if (r.input_tokens) record_tokens(r, TokenType::Input, *r.input_tokens);
  if (r.output_tokens) record_tokens(r, TokenType::Output, *r.output_tokens);
  if (r.cache_read_tokens) record_tokens(r, TokenType::CacheRead, *r.cache_read_tokens);
  if (r.cache_write_tokens) record_tokens(r, TokenType::CacheWrite, *r.cache_write_tokens);
  if (r.reasoning_tokens) record_tokens(r, TokenType::Reasoning, *r.reasoning_tokens);
  if (!r.client_name.empty()) {
    if (auto it = clients_.find(r.client_name); it != clients_.end()) {
      it->second.requests->Increment();
      it->second.input_tokens->Increment(static_cast<double>(r.input_tokens.value_or(0)));
      it->second.output_tokens->Increment(static_cast<double>(r.output_tokens.value_or(0)));
    }
  }
  for (std::string_view rule : r.guard_rules) {
    guard_findings_family_->Add({{"rule", std::string(rule)}, {"action", std::string(r.guard_action)}}).Increment();
  }
}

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
            return prometheus::Labels{{"gen_ai_operation_name", text(kOperationLabels[op])},
                                      {"gen_ai_request_model", labels_.model_name(static_cast<LabelId>(model))},
                                      {"gen_ai_token_type", text(token_type_label(type))}};
          },
          kTokenBuckets)
      .Observe(value);
}

namespace {

// One route's buckets of a histogram family, summed over the endpoints.
TimingQuantiles route_quantiles(prometheus::Family<Histogram>& family, std::string_view route) {
  std::vector<Bucket> summed;
  for (const prometheus::MetricFamily& collected : family.Collect()) {
    for (const prometheus::ClientMetric& metric : collected.metric) {
      bool on_route = false;
      for (const auto& label : metric.label) on_route = on_route || (label.name == "route" && label.value == route);
      if (!on_route) continue;
      const auto& buckets = metric.histogram.bucket;
      if (summed.empty()) summed.resize(buckets.size());
      for (std::size_t i = 0; i < buckets.size() && i < summed.size(); ++i) {
        summed[i].upper_bound = buckets[i].upper_bound;
        summed[i].cumulative += buckets[i].cumulative_count;
      }
    }
  }
  TimingQuantiles out;
  if (!summed.empty()) out.count = summed.back().cumulative;
  out.p50 = histogram_quantile(0.5, summed);
  out.p95 = histogram_quantile(0.95, summed);
  return out;
}

}  // namespace

RouteTimings Metrics::timings() const {
  const std::string_view local = route_label(Route::Local);
  const std::string_view remote = route_label(Route::Remote);
  return RouteTimings{route_quantiles(*ttfb_family_, local), route_quantiles(*ttfb_family_, remote),
                      route_quantiles(*duration_family_, local), route_quantiles(*duration_family_, remote)};
}

std::string Metrics::scrape(const ScrapeGauges& gauges) {
  client_connections_->Set(static_cast<double>(gauges.client_connections));
  upstream_idle_->Set(static_cast<double>(gauges.upstream_idle));
  upstream_busy_->Set(static_cast<double>(gauges.upstream_busy));
  std::ostringstream out;
  prometheus::TextSerializer{}.Serialize(out, registry_->Collect());
  return std::move(out).str();
}

}  // namespace korvalin::metrics
