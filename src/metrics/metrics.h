#pragma once
// One worker's metrics: a prometheus-cpp registry with korvalin's counters and gauges and the
// worker's own histograms (worker_histogram.h), fed by the worker's finished request records;
// and the text exposition for GET /metrics, every worker's summed.

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "metrics/label_sets.h"
#include "metrics/labels.h"
#include "metrics/lazy_children.h"
#include "metrics/request_record.h"
#include "metrics/worker_histogram.h"

namespace korvalin::metrics {

// The gauges that are read from elsewhere when scraped.
struct ScrapeGauges {
  std::size_t client_connections = 0;
  std::size_t upstream_idle = 0;
  std::size_t upstream_busy = 0;
};

// p50 and p95 of one timing histogram over one route, every endpoint together; empty where
// nothing was observed.
struct TimingQuantiles {
  std::uint64_t count = 0;
  std::optional<double> p50;
  std::optional<double> p95;
};

// Time to first byte and duration, for local and remote answers.
struct RouteTimings {
  TimingQuantiles local_ttfb, remote_ttfb, local_duration, remote_duration;
};

class Metrics {
 public:
  explicit Metrics(const Config& config);

  const LabelSets& labels() const { return labels_; }

  // Counts a finished request: its request, duration, time to first byte, failure and tokens.
  void record(const RequestRecord& record, RequestRecord::Clock::time_point end);
  void stream_started() { streams_in_flight_->Increment(); }
  void stream_ended() { streams_in_flight_->Decrement(); }

  // From the histograms as they stand.
  RouteTimings timings() const {
    const Metrics* self = this;
    return timings(std::span<const Metrics* const>(&self, 1));
  }
  // Every worker's together.
  static RouteTimings timings(std::span<const Metrics* const> workers);

  // The exposition in the Prometheus text format (version 0.0.4).
  std::string scrape(const ScrapeGauges& gauges) {
    Metrics* self = this;
    return scrape(std::span<Metrics* const>(&self, 1), gauges);
  }
  // Every worker's families with the samples of the same labels summed; the gauges are shown
  // once. The first worker's metrics hold the scraped gauges.
  static std::string scrape(std::span<Metrics* const> workers, const ScrapeGauges& gauges);

  // Every family as it stands; from any thread.
  std::vector<prometheus::MetricFamily> collect() const;

 private:
  LabelSets labels_;
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* requests_family_;
  prometheus::Family<prometheus::Counter>* tokens_family_;
  // By rule and action; children made on a rule's first finding (the rule set bounds them).
  prometheus::Family<prometheus::Counter>* guard_findings_family_;
  LazyChildren<prometheus::Counter> requests_;
  WorkerHistogramFamily duration_;
  WorkerHistogramFamily ttfb_;
  LazyChildren<prometheus::Counter> tokens_;
  WorkerHistogramFamily token_usage_;
  std::array<prometheus::Counter*, kFailureKinds> failures_{};
  prometheus::Gauge* streams_in_flight_;
  prometheus::Gauge* client_connections_;
  prometheus::Gauge* upstream_idle_;
  prometheus::Gauge* upstream_busy_;
  // By configured client, made at start-up for each (server.clients bounds the label); empty
  // without client keys, and then the families are not registered.
  struct ClientCounters {
    prometheus::Counter* requests = nullptr;
    prometheus::Counter* input_tokens = nullptr;
    prometheus::Counter* output_tokens = nullptr;
  };
  std::map<std::string, ClientCounters, std::less<>> clients_;

  void record_tokens(const RequestRecord& record, TokenType type, std::uint64_t count);
};

}  // namespace korvalin::metrics
