// Every worker keeps its own metrics; /metrics and the page's timings sum them. Whatever worker
// each request ended on, the sum must read as one worker's metrics fed every request would.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace korvalin::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = RequestRecord::Clock;

// Every Metrics here is built from the same config, so all of them produce the same label sets.
Config config() {
  Config c;
  c.llm.model = "local-q4";
  UpstreamConfig a;
  a.name = "alpha";
  a.models = {"m1"};
  c.upstreams = {a};
  return c;
}

// The exposition's lines, sorted: workers expose the same series in the order each first saw them.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// One finished request and the worker it ended on.
struct Ended {
  int worker;
  api::Endpoint endpoint;
  Route route;
  const char* model;
  int status;
  std::chrono::milliseconds ttfb;  // 0: no first byte
  std::chrono::milliseconds duration;
  std::uint64_t input;
  std::uint64_t output;
};

// Builds the record against the given Metrics' own labels. Remote routes look up the model, Local
// routes use the local ids, and None leaves the ids as constructed.
RequestRecord record(const Metrics& m, const Ended& e, Clock::time_point t0) {
  RequestRecord r;
  r.endpoint = e.endpoint;
  r.route = e.route;
  if (e.route == Route::Remote) {
    const auto labels = m.labels().remote(e.model);
    r.upstream = labels.upstream;
    r.model = labels.model;
  } else if (e.route == Route::Local) {
    r.upstream = m.labels().local_upstream();
    r.model = m.labels().local_model();
  }
  r.status = e.status;
  r.start = t0;
  if (e.ttfb.count() > 0) r.first_byte = t0 + e.ttfb;
  // The third value, a cache read, is half the input rounded down; the local row's 7 input tokens
  // give 3.
  if (e.input + e.output > 0) r.add_tokens(e.input, e.output, e.input / 2);
  // Statuses from 500 up are also counted as HTTP status failures.
  if (e.status >= 500) r.fail(FailureKind::HttpStatus);
  return r;
}

TEST(MetricsWorkers, SumOfWorkersReadsAsOneWorkerFedEveryRequest) {
  // Workers 0 and 2 each get an identical m1 request, so merged histograms must add equal
  // observations. The list also covers an unknown model, a local answer and a routeless 404.
  const std::vector<Ended> requests = {
      {0, api::Endpoint::ChatCompletions, Route::Remote, "m1", 200, 300ms, 2000ms, 10, 5},
      {1, api::Endpoint::ChatCompletions, Route::Remote, "m1", 200, 40ms, 900ms, 100, 50},
      {1, api::Endpoint::ChatCompletions, Route::Local, "x", 200, 5ms, 20ms, 7, 3},
      {0, api::Endpoint::Embeddings, Route::Remote, "unknown", 502, 0ms, 30ms, 0, 0},
      {2, api::Endpoint::ChatCompletions, Route::Remote, "m1", 200, 300ms, 2000ms, 10, 5},
      {2, api::Endpoint::Other, Route::None, "", 404, 1ms, 1ms, 0, 0},
  };
  const Clock::time_point t0 = Clock::now();
  Metrics one(config());
  std::vector<std::unique_ptr<Metrics>> workers;
  for (int i = 0; i < 3; ++i) workers.push_back(std::make_unique<Metrics>(config()));
  for (const Ended& e : requests) {
    // Each request is fed both to the single Metrics and to the Metrics of the worker it ended on.
    one.record(record(one, e, t0), t0 + e.duration);
    Metrics& w = *workers[static_cast<std::size_t>(e.worker)];
    w.record(record(w, e, t0), t0 + e.duration);
  }
  one.stream_started();
  // One stream is in flight on each side, on worker 1 in the split case.
  workers[1]->stream_started();

  const ScrapeGauges gauges{.client_connections = 3, .upstream_idle = 2, .upstream_busy = 1};
  std::vector<Metrics*> all;
  for (auto& w : workers) all.push_back(w.get());
  // The static scrape merges every worker into one exposition, which must match the single Metrics
  // line for line once both are sorted.
  EXPECT_EQ(lines(Metrics::scrape(all, gauges)), lines(one.scrape(gauges)));

  const std::vector<const Metrics*> read(all.begin(), all.end());
  // The percentiles computed from the summed workers must equal those of the single Metrics, not
  // just their counts.
  const RouteTimings summed = Metrics::timings(read);
  const RouteTimings alone = one.timings();
  for (auto [got, want] : {std::pair{summed.remote_ttfb, alone.remote_ttfb},
                           std::pair{summed.remote_duration, alone.remote_duration},
                           std::pair{summed.local_ttfb, alone.local_ttfb},
                           std::pair{summed.local_duration, alone.local_duration}}) {
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.p50, want.p50);
    EXPECT_EQ(got.p95, want.p95);
  }
  // The four remote rows, including the unknown model, give a remote duration count of 4.
  EXPECT_EQ(summed.remote_duration.count, 4u);  // the fixture reaches the figures compared
}

}  // namespace
}  // namespace korvalin::metrics
