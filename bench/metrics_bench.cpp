// The cost of recording one request in the metrics: the record alone, and the whole track a
// route starts (record, wrapped Respond, finish) for a whole answer, on one and two threads.
#include <benchmark/benchmark.h>

#include <memory>

#include "metrics/metrics.h"
#include "carry/app_state.h"
#include "carry/request_track.h"

namespace {

using namespace korvalin;

// One upstream, "alpha", with "gpt-x" among its models; both benchmarks build their metrics from
// this config, and "gpt-x" is the model they label.
Config bench_config() {
  Config config;
  UpstreamConfig u;
  u.name = "alpha";
  u.models = {"gpt-x", "gpt-y"};
  config.upstreams = {u};
  return config;
}

void BM_RecordRemoteRequest(benchmark::State& state) {
  // Static, so with Threads(2) both threads record into the same Metrics; its counts keep growing
  // across runs and repetitions.
  static metrics::Metrics m(bench_config());
  metrics::RequestRecord r;
  r.endpoint = api::Endpoint::ChatCompletions;
  r.route = metrics::Route::Remote;
  // Labels are looked up once outside the loop, so the loop times record() alone.
  const auto labels = m.labels().remote("gpt-x");
  r.upstream = labels.upstream;
  r.model = labels.model;
  r.status = 200;
  r.start = metrics::RequestRecord::Clock::now();
  // First byte at 3 ms and finish at 5 ms after start give every iteration the same durations.
  r.first_byte = r.start + std::chrono::milliseconds(3);
  r.input_tokens = 9;
  r.output_tokens = 9;
  for (auto _ : state) m.record(r, r.start + std::chrono::milliseconds(5));
}
BENCHMARK(BM_RecordRemoteRequest)->Threads(1)->Threads(2);

void BM_TrackWholeAnswer(benchmark::State& state) {
  // Built once and shared by all threads; the metrics are made from the same config the state
  // holds.
  static const std::shared_ptr<carry::AppState> app = [] {
    auto s = std::make_shared<carry::AppState>();
    s->config = bench_config();
    s->metrics = std::make_shared<metrics::Metrics>(s->config);
    return s;
  }();
  http::Request request;
  request.method = "POST";
  request.path = "/v1/chat/completions";
  for (auto _ : state) {
    // A fresh Respond each iteration goes to track_request; calling respond with an empty Response
    // at the end stands for a whole answer.
    http::Respond respond = [](http::Response r) { benchmark::DoNotOptimize(r.status); };
    auto track = proxy::track_request(*app, request, respond);
    track->set_remote("gpt-x");
    track->record().add_tokens(9, 9);
    respond(http::Response{});
  }
}
BENCHMARK(BM_TrackWholeAnswer)->Threads(1)->Threads(2);

}  // namespace
