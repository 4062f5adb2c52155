/*
 * Tests how ProxyStats turns events into counters: the direct record_* calls, model lookup with
 * its entry cap, count() on a finished RequestRecord, and count_client's per-client daily tokens.
 * Most tests set fields on a fresh ProxyStats to build the expected state and compare both through
 * record_counters, so any counter an operation touches by mistake shows up as a difference.
 * Per-model and per-client entries are checked field by field, since record_counters leaves them
 * out.
 */
#include "metrics/proxy_stats.h"

#include "stats_counters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace korvalin::metrics {
namespace {


// One direct operation and what it should leave: the totals, and the single "m" entry in per_model
// given as requests, input, output, stream requests and details.
struct Case {
  const char* name;
  std::function<void(ProxyStats&)> op;
  std::function<void(ProxyStats&)> expected_totals;  // applied to a fresh record
  ModelStats expected_model;
};

// Per the cases, a stream start adds only stream_requests to the model entry. A bypass adds a
// model request with no tokens and, among the totals, only remote_bypass_requests.
TEST(ProxyStats, EachOperationTouchesExactlyItsCounters) {
  const std::vector<Case> cases = {
      {"local completion", [](ProxyStats& s) { s.record_local_completion("m", 7, 3); },
       [](ProxyStats& s) { s.llm_requests = 1; s.llm_input_tokens = 7; s.llm_output_tokens = 3; },
       {1, 7, 3, 0, {}}},
      {"remote completion", [](ProxyStats& s) { s.record_remote_completion("m", 10, 5); },
       [](ProxyStats& s) {
         s.remote_requests = 1; s.remote_input_tokens = 10; s.remote_output_tokens = 5;
       },
       {1, 10, 5, 0, {}}},
      {"local completion with cache and reasoning",
       [](ProxyStats& s) { s.record_local_completion("m", 7, 3, {4, 2, 1}); },
       [](ProxyStats& s) {
         // The extra argument's three values land in details as cache_read, cache_write and
         // reasoning, matching how the checks below read them.
         s.llm_requests = 1; s.llm_input_tokens = 7; s.llm_output_tokens = 3; s.llm_details = {4, 2, 1};
       },
       {1, 7, 3, 0, {4, 2, 1}}},
      {"remote completion with cache and reasoning",
       [](ProxyStats& s) { s.record_remote_completion("m", 10, 5, {1000, 200, 0}); },
       [](ProxyStats& s) {
         s.remote_requests = 1; s.remote_input_tokens = 10; s.remote_output_tokens = 5;
         s.remote_details = {1000, 200, 0};
       },
       {1, 10, 5, 0, {1000, 200, 0}}},
      {"bypass", [](ProxyStats& s) { s.record_bypass_request("m"); },
       [](ProxyStats& s) { s.remote_bypass_requests = 1; }, {1, 0, 0, 0, {}}},
      {"remote stream", [](ProxyStats& s) { s.record_remote_stream_start("m"); },
       [](ProxyStats& s) { s.remote_stream_requests = 1; }, {0, 0, 0, 1, {}}},
      {"local stream", [](ProxyStats& s) { s.record_local_stream_start("m"); },
       [](ProxyStats& s) { s.llm_stream_requests = 1; }, {0, 0, 0, 1, {}}},
  };
  // Each case works on fresh records, so no count carries over from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyStats actual;
    c.op(actual);
    ProxyStats expected;
    c.expected_totals(expected);
    EXPECT_EQ(record_counters(actual), record_counters(expected));
    // Every operation names model "m", so exactly one entry must exist.
    ASSERT_EQ(actual.per_model.size(), 1u);
    const ModelStats& m = actual.per_model.at("m");
    EXPECT_EQ(m.requests, c.expected_model.requests);
    EXPECT_EQ(m.input_tokens, c.expected_model.input_tokens);
    EXPECT_EQ(m.output_tokens, c.expected_model.output_tokens);
    EXPECT_EQ(m.stream_requests, c.expected_model.stream_requests);
    EXPECT_EQ(m.details.cache_read, c.expected_model.details.cache_read);
    EXPECT_EQ(m.details.cache_write, c.expected_model.details.cache_write);
    EXPECT_EQ(m.details.reasoning, c.expected_model.details.reasoning);
  }
}

// Model keys are exact and case-sensitive, so the two spellings are two entries. The first
// spelling gathers 10 + 2 = 12 input and 5 + 3 = 8 output over two completions, and its stream
// start adds to stream_requests but not to requests. The remote totals sum all three completions:
// 10 + 1 + 2 = 13 input.
TEST(ProxyStats, ModelEntriesAreExactNamesAndAccumulate) {
  ProxyStats s;
  s.record_remote_completion("gpt-4o", 10, 5);
  s.record_remote_completion("GPT-4o", 1, 1);
  s.record_remote_completion("gpt-4o", 2, 3);
  s.record_remote_stream_start("gpt-4o");
  ASSERT_EQ(s.per_model.size(), 2u);
  EXPECT_EQ(s.per_model.at("gpt-4o").requests, 2u);
  EXPECT_EQ(s.per_model.at("gpt-4o").input_tokens, 12u);
  EXPECT_EQ(s.per_model.at("gpt-4o").output_tokens, 8u);
  EXPECT_EQ(s.per_model.at("gpt-4o").stream_requests, 1u);
  EXPECT_EQ(s.per_model.at("GPT-4o").requests, 1u);
  EXPECT_EQ(s.remote_requests, 3u);
  EXPECT_EQ(s.remote_input_tokens, 13u);
  // Remote completions leave the local counters untouched.
  EXPECT_EQ(s.local_requests, 0u);
  EXPECT_EQ(s.local_input_tokens_estimated, 0u);
}

// model() makes a zeroed entry on first use and afterwards returns a reference to that stored
// entry. Two += 4 therefore give 8, and requests stays 0.
TEST(ProxyStats, ModelCreatesOnceAndReturnsTheSameEntry) {
  ProxyStats s;
  s.model("x").input_tokens += 4;
  s.model("x").input_tokens += 4;
  EXPECT_EQ(s.per_model.size(), 1u);
  EXPECT_EQ(s.per_model.at("x").input_tokens, 8u);
  EXPECT_EQ(s.per_model.at("x").requests, 0u);
}

// Once kMaxModels distinct names are held, a new name is counted under kOtherModels instead of
// getting its own entry. There the two new names sum to 2 requests, 1 + 3 = 4 input and 2 + 4 = 6
// output. per_model grows to kMaxModels + 1 only through that shared entry.
TEST(ProxyStats, NamesPastTheCapShareTheOtherEntry) {
  ProxyStats s;
  for (std::size_t i = 0; i < ProxyStats::kMaxModels; ++i) s.record_remote_stream_start("m" + std::to_string(i));
  s.record_remote_completion("new-1", 1, 2);
  s.record_remote_completion("new-2", 3, 4);
  s.record_remote_completion("m7", 5, 6);  // a name already held keeps its own entry
  EXPECT_EQ(s.per_model.size(), ProxyStats::kMaxModels + 1);
  const ModelStats& other = s.per_model.at(std::string(ProxyStats::kOtherModels));
  EXPECT_EQ(other.requests, 2u);
  EXPECT_EQ(other.input_tokens, 4u);
  EXPECT_EQ(other.output_tokens, 6u);
  EXPECT_EQ(s.per_model.at("m7").input_tokens, 5u);
  // A name past the cap leaves no entry of its own.
  EXPECT_EQ(s.per_model.count("new-1"), 0u);
}

// A finished request's record, as the carrying-out path leaves it.
struct RecordCase {
  const char* name;
  // fill sets the route and outcome; the loop has already set planned and model_name "asked".
  std::function<void(metrics::RequestRecord&)> fill;
  std::function<void(ProxyStats&)> expected_totals;  // applied to a fresh record
  // The per-model entries it should leave: name, requests, input, output, stream requests.
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>> models;
};

// The stream's start is counted when it starts (request_track.cpp), not here.
TEST(ProxyStats, AFinishedRecordCountsOnTheRouteThatAnswered) {
  using metrics::Route;
  using metrics::TokenSource;
  // Local answers are counted under the name passed to count(), "local-m", and remote ones under
  // the record's model_name "asked". A streamed answer adds only to the stream token counters and
  // adds no model request. A stream that started local but was answered remote counts on the
  // remote stream counters.
  const std::vector<RecordCase> cases = {
      {"planned, refused before any call",
       [](metrics::RequestRecord& r) { r.route = Route::Remote; },
       [](ProxyStats&) {}, {}},
      {"remote whole answer in JSON",
       [](metrics::RequestRecord& r) {
         r.route = Route::Remote;
         // add_tokens takes input and output, then cache_read, cache_write and reasoning, which is
         // why remote_details below is {2, 0, 1}.
         r.add_tokens(10, 5, 2, 0, 1);
         r.tokens_from = TokenSource::WholeAnswer;
       },
       [](ProxyStats& s) {
         s.remote_requests = 1; s.remote_input_tokens = 10; s.remote_output_tokens = 5; s.remote_details = {2, 0, 1};
       },
       {{"asked", 1, 10, 5, 0}}},
      {"local whole answer, counted under llm.model",
       [](metrics::RequestRecord& r) {
         r.route = Route::Local;
         r.add_tokens(7, 3);
         r.tokens_from = TokenSource::WholeAnswer;
       },
       [](ProxyStats& s) { s.llm_requests = 1; s.llm_input_tokens = 7; s.llm_output_tokens = 3; },
       {{"local-m", 1, 7, 3, 0}}},
      {"bypassed answer that was not JSON",
       [](metrics::RequestRecord& r) {
         r.route = Route::Remote;
         r.tokens_from = TokenSource::BypassAnswer;
       },
       [](ProxyStats& s) { s.remote_bypass_requests = 1; }, {{"asked", 1, 0, 0, 0}}},
      {"remote stream with usage",
       [](metrics::RequestRecord& r) {
         r.route = Route::Remote;
         r.stream_started = Route::Remote;
         r.add_tokens(4, 6);
         r.tokens_from = TokenSource::Stream;
       },
       [](ProxyStats& s) { s.remote_stream_input_tokens = 4; s.remote_stream_output_tokens = 6; },
       {{"asked", 0, 4, 6, 0}}},
      {"local stream that fell back: started local, answered remote",
       [](metrics::RequestRecord& r) {
         r.route = Route::Remote;
         r.stream_started = Route::Local;
         r.add_tokens(40, 2);
         r.tokens_from = TokenSource::Stream;
       },
       [](ProxyStats& s) { s.remote_stream_input_tokens = 40; s.remote_stream_output_tokens = 2; },
       {{"asked", 0, 40, 2, 0}}},
      {"local stream that broke counts as a local break",
       [](metrics::RequestRecord& r) {
         r.route = Route::Local;
         r.stream_started = Route::Local;
         // A broken stream counts only a mid-stream error on the side it started on, and leaves no
         // per-model entry.
         r.stream_broke = true;
       },
       [](ProxyStats& s) { s.llm_stream_mid_errors = 1; }, {}},
      {"redacted by the guard, two secrets",
       [](metrics::RequestRecord& r) {
         r.route = Route::Remote;
         r.guard_action = "redacted";
         // secrets_found grows by the number of guard rules listed, two here; each action counts
         // one request.
         r.guard_rules = {"github-token", "jwt"};
       },
       [](ProxyStats& s) { s.guard.redacted_requests = 1; s.guard.secrets_found = 2; }, {}},
      {"blocked by the guard",
       [](metrics::RequestRecord& r) {
         r.route = Route::Remote;
         r.guard_action = "blocked";
         r.guard_rules = {"private-key"};
       },
       [](ProxyStats& s) { s.guard.blocked_requests = 1; s.guard.secrets_found = 1; }, {}},
      {"remote stream that broke",
       [](metrics::RequestRecord& r) {
         r.route = Route::Remote;
         r.stream_started = Route::Remote;
         r.stream_broke = true;
       },
       [](ProxyStats& s) { s.remote_stream_mid_errors = 1; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::RequestRecord record;
    // With planned set, the first case shows that a record with only its route set counts nothing
    // at all.
    record.planned = true;
    record.model_name = "asked";
    c.fill(record);
    ProxyStats actual;
    actual.count(record, "local-m");
    ProxyStats expected;
    c.expected_totals(expected);
    EXPECT_EQ(record_counters(actual), record_counters(expected));
    // Checking the size first makes an entry the case does not list fail the test.
    ASSERT_EQ(actual.per_model.size(), c.models.size());
    for (const auto& [name, requests, input, output, streams] : c.models) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(actual.per_model.count(name));
      const ModelStats& m = actual.per_model.at(name);
      EXPECT_EQ(m.requests, requests);
      EXPECT_EQ(m.input_tokens, input);
      EXPECT_EQ(m.output_tokens, output);
      EXPECT_EQ(m.stream_requests, streams);
    }
  }
}

// A client's counts: all-time totals, and the tokens of one UTC day, started afresh on a later
// day and never moved back by a request counted late.
TEST(ProxyStats, ClientCountsKeepTheirDay) {
  // One request from one client: its tokens and the day number passed to count_client.
  struct Step {
    const char* client;
    std::uint64_t input, output;
    std::int64_t day;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    ClientStats alice;  // requests, input, output, day, day_tokens
  };
  // Day tokens are input plus output, so same_day_adds gives 15 + 3 = 18. In
  // a_new_day_starts_at_zero, the day-8 record resets day_tokens to its own 3. In
  // a_late_record_adds_to_the_totals_only, alice holds day 8 with 15 tokens when a day-7 record
  // arrives. Its tokens join the totals (11 input, 7 output), but day and day_tokens stay at 8 and
  // 15.
  const Case cases[] = {
      {"same_day_adds", {{"alice", 10, 5, 7}, {"alice", 1, 2, 7}}, {2, 11, 7, 7, 18}},
      {"a_new_day_starts_at_zero", {{"alice", 10, 5, 7}, {"alice", 1, 2, 8}}, {2, 11, 7, 8, 3}},
      {"a_late_record_adds_to_the_totals_only", {{"alice", 10, 5, 8}, {"alice", 1, 2, 7}}, {2, 11, 7, 8, 15}},
      {"other_clients_apart", {{"alice", 10, 5, 7}, {"bob", 100, 100, 7}}, {1, 10, 5, 7, 15}},
      {"no_client_counts_nothing", {{"", 10, 5, 7}, {"alice", 0, 0, 7}}, {1, 0, 0, 7, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyStats s;
    for (const Step& step : c.steps) {
      RequestRecord r;
      r.client_name = step.client;
      r.add_tokens(step.input, step.output);
      s.count_client(r, step.day);
    }
    const ClientStats& a = s.per_client.at("alice");
    EXPECT_EQ(std::tie(a.requests, a.input_tokens, a.output_tokens, a.day, a.day_tokens),
              std::tie(c.alice.requests, c.alice.input_tokens, c.alice.output_tokens, c.alice.day, c.alice.day_tokens));
    // An empty client name makes no entry. In no_client_counts_nothing, alice's entry exists only
    // from the second step: one request with zero tokens.
    EXPECT_FALSE(s.per_client.contains(""));
    // tokens_on gives day_tokens only for the day held, and 0 for the day after it.
    EXPECT_EQ(a.tokens_on(a.day), a.day_tokens);
    EXPECT_EQ(a.tokens_on(a.day + 1), 0u);
  }
}

}  // namespace
}  // namespace korvalin::metrics
