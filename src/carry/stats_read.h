#pragma once
// The reads of /stats, /stats/summary and /metrics: every worker counts into its own shard, and
// a read sums them. Each shard is read under its own lock in turn, so a worker is held up for
// one copy at most, never for the whole read.

#include <cstdint>
#include <string_view>
#include <vector>

#include "carry/app_state.h"
#include "http_client/client.h"
#include "metrics/proxy_stats.h"

namespace korvalin::carry {

// Requests planned, every worker's together. Read before the statistics, as a request counts
// here first and in the statistics when it ends.
std::uint64_t requests_processed(const AppState& state);

// Every worker's statistics summed (ProxyStats::merge).
metrics::ProxyStats stats_snapshot(const AppState& state);

// One client's counts, every worker's together (zeros for a client not seen yet). Read for a
// client with a daily budget on each of its requests: a lock per worker, held for one lookup.
metrics::ClientStats client_stats(const AppState& state, std::string_view name);

// Every worker's metrics; empty where none are kept.
std::vector<metrics::Metrics*> all_metrics(const AppState& state);

// Upstream connections of every worker's client.
http_client::ConnectionCounts upstream_connections(const AppState& state);

}  // namespace korvalin::carry
