/*
 * Checks Metrics, which feeds each finished RequestRecord into Prometheus families and renders
 * them with scrape. The families are request counts, duration and first-byte histograms, token
 * counters and gen_ai token-usage histograms. sample finds one series by exact name and labels,
 * and series_count counts the series of a family. The fixture builds remote records from the same
 * LabelSets the Metrics holds. Tests check both the values and which label sets appear, because
 * only label sets that were used should be exposed.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

namespace korvalin::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = RequestRecord::Clock;

// The value of one series in an exposition, by its name and labels as written (prometheus-cpp
// writes labels sorted by name); nothing when the series is absent.
std::optional<double> sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The series must start the line and be followed by a space, so a longer name that merely
    // starts with it cannot match; the first match wins.
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

std::size_t series_count(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) n += line.rfind(name + "{", 0) == 0 || line.rfind(name + " ", 0) == 0;
  return n;
}

Config config() {
  Config c;
  c.llm.model = "local-q4";
  UpstreamConfig a;
  a.name = "alpha";
  a.models = {"m1"};
  c.upstreams = {a};
  return c;
}

class MetricsTest : public ::testing::Test {
 protected:
  // Each test gets a fresh Metrics whose labels know "alpha", "m1" and "local-q4".
  Metrics metrics{config()};
  Clock::time_point t0 = Clock::now();

  RequestRecord remote(std::string_view model, int status) {
    RequestRecord r;
    r.endpoint = api::Endpoint::ChatCompletions;
    r.route = Route::Remote;
    // Model and upstream ids come from metrics.labels(), the same sets the scrape prints names
    // from.
    const auto labels = metrics.labels().remote(model);
    r.upstream = labels.upstream;
    r.model = labels.model;
    r.status = status;
    r.start = t0;
    return r;
  }
};

TEST_F(MetricsTest, RemoteRequestFeedsEveryFamilyUnderItsLabels) {
  RequestRecord r = remote("m1", 502);
  r.first_byte = t0 + 300ms;
  r.input_tokens = 10;
  r.output_tokens = 5;
  r.fail(FailureKind::HttpStatus);
  // record takes the end time: ending 2 s after the start gives a 2.0 duration, and the first byte
  // comes at 0.3 s.
  metrics.record(r, t0 + 2s);

  const std::string text = metrics.scrape({});
  EXPECT_EQ(sample(text, R"(korvalin_requests_total{endpoint="chat_completions",route="remote",status_class="5xx",upstream="alpha"})"), 1);
  EXPECT_EQ(sample(text, R"(korvalin_upstream_failures_total{kind="http_status"})"), 1);
  // Failure kinds that never happened are still exposed, with the value 0.
  EXPECT_EQ(sample(text, R"(korvalin_upstream_failures_total{kind="connect"})"), 0);

  const std::string timing = R"({endpoint="chat_completions",route="remote")";
  EXPECT_EQ(sample(text, "korvalin_request_duration_seconds_count" + timing + "}"), 1);
  EXPECT_NEAR(*sample(text, "korvalin_request_duration_seconds_sum" + timing + "}"), 2.0, 1e-6);
  // 2 s falls in the 2.5 bucket but not the 1 bucket, and 0.3 s falls in 0.5 but not 0.25.
  EXPECT_EQ(sample(text, "korvalin_request_duration_seconds_bucket" + timing + R"(,le="1"})"), 0);
  EXPECT_EQ(sample(text, "korvalin_request_duration_seconds_bucket" + timing + R"(,le="2.5"})"), 1);
  EXPECT_NEAR(*sample(text, "korvalin_time_to_first_byte_seconds_sum" + timing + "}"), 0.3, 1e-6);
  EXPECT_EQ(sample(text, "korvalin_time_to_first_byte_seconds_bucket" + timing + R"(,le="0.25"})"), 0);
  EXPECT_EQ(sample(text, "korvalin_time_to_first_byte_seconds_bucket" + timing + R"(,le="0.5"})"), 1);

  EXPECT_EQ(sample(text, R"(korvalin_tokens_total{model="m1",route="remote",type="input"})"), 10);
  EXPECT_EQ(sample(text, R"(korvalin_tokens_total{model="m1",route="remote",type="output"})"), 5);
  const std::string usage = R"(gen_ai_client_token_usage_bucket{gen_ai_operation_name="chat",gen_ai_request_model="m1",gen_ai_token_type=)";
  // 10 input and 5 output tokens both land above the 4 bucket and within the 16 bucket.
  EXPECT_EQ(sample(text, usage + R"("input",le="4"})"), 0);
  EXPECT_EQ(sample(text, usage + R"("input",le="16"})"), 1);
  EXPECT_EQ(sample(text, usage + R"("output",le="4"})"), 0);
  EXPECT_EQ(sample(text, usage + R"("output",le="16"})"), 1);
}

// Cache reads and writes and reasoning tokens count under their own types, summed over what a
// stream reported piece by piece, and only once some were reported.
TEST_F(MetricsTest, CacheAndReasoningTokensCountUnderTheirOwnTypes) {
  RequestRecord r = remote("m1", 200);
  // From the totals, the add_tokens order is input, output, cache read, cache write and reasoning.
  // Input is 31 + 3 = 34 and output is 1 + 14 + 4 = 19.
  r.add_tokens(31, 1, 1000, 200, 0);  // a stream's first report
  r.add_tokens(0, 14, 0, 0, 5);       // and what it added later
  metrics.record(r, t0 + 1ms);
  RequestRecord plain = remote("m1", 200);
  plain.add_tokens(3, 4, 0, 0, 0);
  metrics.record(plain, t0 + 1ms);

  const std::string text = metrics.scrape({});
  const std::pair<const char*, double> totals[] = {
      {"input", 34}, {"output", 19}, {"cache_read", 1000}, {"cache_write", 200}, {"reasoning", 5}};
  for (const auto& [type, total] : totals) {
    SCOPED_TRACE(type);
    EXPECT_EQ(sample(text, std::string(R"(korvalin_tokens_total{model="m1",route="remote",type=")") + type + R"("})"),
              total);
    auto series = [&](const char* part) {
      return std::string("gen_ai_client_token_usage_") + part +
             R"({gen_ai_operation_name="chat",gen_ai_request_model="m1",gen_ai_token_type=")" + type + R"("})";
    };
    // The plain request observed input and output only.
    const double observed = std::string_view(type) == "input" || std::string_view(type) == "output" ? 2 : 1;
    // Counts are per request, not per add_tokens call: the streamed record adds tokens twice but
    // observes each type once.
    EXPECT_EQ(sample(text, series("count")), observed);
    EXPECT_EQ(sample(text, series("sum")), total);
  }
  EXPECT_EQ(sample(text, R"(gen_ai_client_token_usage_bucket{gen_ai_operation_name="chat",gen_ai_request_model="m1",gen_ai_token_type="cache_read",le="256"})"), 0);
  // 1000 cache-read tokens land above the 256 bucket and within the 1024 bucket.
  EXPECT_EQ(sample(text, R"(gen_ai_client_token_usage_bucket{gen_ai_operation_name="chat",gen_ai_request_model="m1",gen_ai_token_type="cache_read",le="1024"})"), 1);
  // Five token types for one model and route give exactly five counter series.
  EXPECT_EQ(series_count(text, "korvalin_tokens_total"), 5u);
}

TEST_F(MetricsTest, UnknownModelsShareOtherAndOnlyUsedLabelSetsAreExposed) {
  // Fifty unknown names all fall under model "other" and upstream "default", so each family keeps
  // a single series.
  for (int i = 0; i < 50; ++i) {
    RequestRecord r = remote("random-" + std::to_string(i), 200);
    r.input_tokens = 1;
    metrics.record(r, t0 + 1ms);
  }
  const std::string text = metrics.scrape({});
  EXPECT_EQ(sample(text, R"(korvalin_requests_total{endpoint="chat_completions",route="remote",status_class="2xx",upstream="default"})"), 50);
  EXPECT_EQ(sample(text, R"(korvalin_tokens_total{model="other",route="remote",type="input"})"), 50);
  EXPECT_EQ(series_count(text, "korvalin_requests_total"), 1u);
  EXPECT_EQ(series_count(text, "korvalin_tokens_total"), 1u);  // no output tokens were reported
  EXPECT_EQ(series_count(text, "korvalin_request_duration_seconds_count"), 1u);
}

TEST_F(MetricsTest, NoFirstByteNoTokensRecordOnlyTheRequestAndDuration) {
  // No route, model, first byte or tokens are set; the route prints as "none" and the upstream is
  // set to no_upstream.
  RequestRecord r;
  r.endpoint = api::Endpoint::Health;
  r.upstream = metrics.labels().no_upstream();
  r.status = 200;
  r.start = t0;
  metrics.record(r, t0 + 1ms);
  const std::string text = metrics.scrape({});
  EXPECT_EQ(sample(text, R"(korvalin_requests_total{endpoint="health",route="none",status_class="2xx",upstream="none"})"), 1);
  EXPECT_EQ(sample(text, R"(korvalin_request_duration_seconds_count{endpoint="health",route="none"})"), 1);
  // With no first byte there is no first-byte observation, and with no tokens there are no token
  // series at all.
  EXPECT_EQ(series_count(text, "korvalin_time_to_first_byte_seconds_count"), 0u);
  EXPECT_EQ(series_count(text, "korvalin_tokens_total"), 0u);
  EXPECT_EQ(series_count(text, "gen_ai_client_token_usage_count"), 0u);
}

TEST_F(MetricsTest, OperationFollowsTheEndpoint) {
  // Embeddings map to "embeddings", Completions to "text_completion", and Messages to "chat", like
  // ChatCompletions.
  const std::pair<api::Endpoint, const char*> cases[] = {{api::Endpoint::Embeddings, "embeddings"},
                                                         {api::Endpoint::Completions, "text_completion"},
                                                         {api::Endpoint::Messages, "chat"}};
  for (const auto& [endpoint, operation] : cases) {
    RequestRecord r = remote("m1", 200);
    r.endpoint = endpoint;
    r.input_tokens = 3;
    metrics.record(r, t0);
    EXPECT_EQ(sample(metrics.scrape({}), std::string(R"(gen_ai_client_token_usage_count{gen_ai_operation_name=")") +
                                             operation + R"(",gen_ai_request_model="m1",gen_ai_token_type="input"})"),
              1)
        << operation;
  }
}

TEST_F(MetricsTest, GaugesShowStreamsAndTheScrapedConnectionCounts) {
  // Two streams started and one ended leave the gauge at 1.
  metrics.stream_started();
  metrics.stream_started();
  metrics.stream_ended();
  // Connection counts are not kept by Metrics; scrape prints them as passed in.
  const std::string text = metrics.scrape({.client_connections = 7, .upstream_idle = 2, .upstream_busy = 3});
  EXPECT_EQ(sample(text, "korvalin_streams_in_flight"), 1);
  EXPECT_EQ(sample(text, "korvalin_client_connections"), 7);
  EXPECT_EQ(sample(text, R"(korvalin_upstream_connections{state="idle"})"), 2);
  EXPECT_EQ(sample(text, R"(korvalin_upstream_connections{state="busy"})"), 3);
}

}  // namespace
}  // namespace korvalin::metrics
