/*
 * Sums the per-worker counters behind the stats and metrics reads. Each function takes one of two
 * paths: with no all_workers list it reads the state's own fields, a missing one counting as zero
 * or empty; otherwise it walks every shard in turn and adds them up, each under that shard's own
 * lock. The sum is therefore not one instant across workers.
 */
#include "carry/stats_read.h"

namespace korvalin::carry {

std::uint64_t requests_processed(const AppState& state) {
  const auto read = [](const Locked<std::uint64_t>& n) { return n.read([](const std::uint64_t& v) { return v; }); };
  // Without shards, a state with no counter reads as 0 rather than failing.
  if (!state.all_workers) return state.requests_processed ? read(*state.requests_processed) : 0;
  std::uint64_t sum = 0;
  for (const StatsShard& shard : *state.all_workers) sum += read(*shard.requests_processed);
  return sum;
}

metrics::ProxyStats stats_snapshot(const AppState& state) {
  metrics::ProxyStats sum;
  if (!state.all_workers) {
    if (state.stats) sum = state.stats->read([](const metrics::ProxyStats& s) { return s; });
    return sum;
  }
  for (const StatsShard& shard : *state.all_workers) {
    // merge runs inside the shard's read, so that shard's lock is held only while it is added in.
    shard.stats->read([&](const metrics::ProxyStats& s) { sum.merge(s); });
  }
  return sum;
}

metrics::ClientStats client_stats(const AppState& state, std::string_view name) {
  metrics::ClientStats sum;
  const auto add = [&](const Locked<metrics::ProxyStats>& stats) {
    stats.read([&](const metrics::ProxyStats& s) {
      // A shard that never saw the client adds nothing, so a client seen by no worker gets a
      // default ClientStats.
      if (const auto it = s.per_client.find(name); it != s.per_client.end()) sum.add(it->second);
    });
  };
  if (!state.all_workers) {
    if (state.stats) add(*state.stats);
    return sum;
  }
  for (const StatsShard& shard : *state.all_workers) add(*shard.stats);
  return sum;
}

std::vector<metrics::Metrics*> all_metrics(const AppState& state) {
  std::vector<metrics::Metrics*> out;
  if (!state.all_workers) {
    if (state.metrics) out.push_back(state.metrics.get());
    return out;
  }
  for (const StatsShard& shard : *state.all_workers) {
    if (shard.metrics) out.push_back(shard.metrics.get());
  }
  return out;
}

http_client::ConnectionCounts upstream_connections(const AppState& state) {
  if (!state.all_workers) {
    return state.upstream_client ? state.upstream_client->connection_counts() : http_client::ConnectionCounts{};
  }
  http_client::ConnectionCounts sum;
  for (const StatsShard& shard : *state.all_workers) {
    // A shard without an upstream client adds nothing; idle and busy counts are summed separately.
    if (!shard.upstream_client) continue;
    const http_client::ConnectionCounts counts = shard.upstream_client->connection_counts();
    sum.idle += counts.idle;
    sum.busy += counts.busy;
  }
  return sum;
}

}  // namespace korvalin::carry
