#pragma once
// The bodies of the service endpoints: /health, /v1/models and /stats (compact JSON with object
// members in ascending name order), and /metrics (the Prometheus text format).

#include <string>

#include "config/config.h"
#include "http/http_types.h"
#include "json/value.h"
#include "carry/app_state.h"

namespace korvalin::proxy {

std::string health_body();
// The local model first, then each upstream's models in configuration order, each name once.
std::string models_body(const Config& config);
// The /stats body as a value, from statistics read already (carry/stats_read.h).
json::Value stats_value(const carry::AppState& state, const metrics::ProxyStats& stats, std::uint64_t processed);
// Reads requests_processed first, then every worker's statistics (carry/stats_read.h).
std::string stats_body(const carry::AppState& state);
// The metrics with the connection gauges read now; 404 where no metrics are kept.
http::Response metrics_response(const carry::AppState& state);

}  // namespace korvalin::proxy
