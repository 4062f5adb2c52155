#include "proxy/proxy_stats.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace korvalin::proxy {
namespace {

// Every counter of the record, for comparing whole records at once.
std::vector<std::uint64_t> counters(const ProxyStats& s) {
  return {s.local_requests,          s.local_input_tokens_estimated, s.remote_requests,
          s.remote_input_tokens,     s.remote_output_tokens,         s.remote_stream_requests,
          s.remote_stream_input_tokens, s.remote_stream_output_tokens, s.remote_bypass_requests,
          s.remote_stream_mid_errors, s.llm_stream_requests,         s.llm_stream_input_tokens,
          s.llm_stream_output_tokens, s.llm_requests,                s.llm_input_tokens,
          s.llm_output_tokens,
          s.remote_details.cache_read, s.remote_details.cache_write, s.remote_details.reasoning,
          s.remote_stream_details.cache_read, s.remote_stream_details.cache_write, s.remote_stream_details.reasoning,
          s.llm_details.cache_read, s.llm_details.cache_write, s.llm_details.reasoning,
          s.llm_stream_details.cache_read, s.llm_stream_details.cache_write, s.llm_stream_details.reasoning};
}

struct Case {
  const char* name;
  std::function<void(ProxyStats&)> op;
  std::function<void(ProxyStats&)> expected_totals;  // applied to a fresh record
  ModelStats expected_model;
};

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyStats actual;
    c.op(actual);
    ProxyStats expected;
    c.expected_totals(expected);
    EXPECT_EQ(counters(actual), counters(expected));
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
  EXPECT_EQ(s.local_requests, 0u);
  EXPECT_EQ(s.local_input_tokens_estimated, 0u);
}

TEST(ProxyStats, ModelCreatesOnceAndReturnsTheSameEntry) {
  ProxyStats s;
  s.model("x").input_tokens += 4;
  s.model("x").input_tokens += 4;
  EXPECT_EQ(s.per_model.size(), 1u);
  EXPECT_EQ(s.per_model.at("x").input_tokens, 8u);
  EXPECT_EQ(s.per_model.at("x").requests, 0u);
}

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
  EXPECT_EQ(s.per_model.count("new-1"), 0u);
}

}  // namespace
}  // namespace korvalin::proxy
