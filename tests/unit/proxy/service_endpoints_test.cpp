#include "proxy/service_endpoints.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace korvalin::proxy {
namespace {

UpstreamConfig upstream(std::string name, std::vector<std::string> models,
                        std::optional<std::string> key = std::nullopt,
                        std::optional<std::string> agent = std::nullopt) {
  UpstreamConfig u;
  u.name = std::move(name);
  u.url = "https://" + u.name + ".example/v1";
  u.models = std::move(models);
  u.api_key = std::move(key);
  u.user_agent = std::move(agent);
  return u;
}

carry::AppState state_with(Config config) {
  carry::AppState s;
  s.config = std::move(config);
  s.requests_processed = std::make_shared<carry::Locked<std::uint64_t>>();
  s.stats = std::make_shared<carry::Locked<metrics::ProxyStats>>();
  return s;
}

TEST(ServiceEndpoints, HealthBody) {
  EXPECT_EQ(health_body(), R"({"service":"korvalin","status":"healthy","version":"0.1.0"})");
}

std::string entry(const std::string& id, const std::string& owner) {
  return R"({"created":1700000000,"id":")" + id + R"(","object":"model","owned_by":")" + owner + R"("})";
}

TEST(ServiceEndpoints, ModelListOrderDeduplicationAndOwners) {
  struct Case {
    const char* name;
    std::vector<UpstreamConfig> upstreams;
    std::vector<std::pair<std::string, std::string>> expected;  // id, owner
  };
  const std::string local = "qwen2-vl-7b-instruct-q4_k_m";
  const std::vector<Case> cases = {
      {"no upstreams: the local model alone", {}, {{local, "korvalin-local"}}},
      {"configuration order, first owner wins, local model stays local",
       {upstream("alpha", {"gpt-4o", local, "o1"}), upstream("beta", {"o1", "claude"}),
        upstream("gamma", {})},
       {{local, "korvalin-local"}, {"gpt-4o", "alpha"}, {"o1", "alpha"}, {"claude", "beta"}}},
      {"letter case makes different models",
       {upstream("alpha", {"M", "m", "M"})},
       {{local, "korvalin-local"}, {"M", "alpha"}, {"m", "alpha"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.upstreams = c.upstreams;
    std::string expected = R"({"data":[)";
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      if (i) expected += ",";
      expected += entry(c.expected[i].first, c.expected[i].second);
    }
    expected += R"(],"object":"list"})";
    EXPECT_EQ(models_body(config), expected);
  }
}

TEST(ServiceEndpoints, StatsRightAfterStartUp) {
  Config config;
  config.upstreams = {upstream("alpha", {"gpt-4o", "o1"}, std::string("sk-secret-value"), "agent/1"),
                      upstream("beta", {}, std::string(""))};
  config.upstreams.push_back(upstream("gamma", {"x"}));
  carry::AppState state = state_with(config);
  const std::string body = stats_body(state);
  EXPECT_EQ(body,
            R"({"guard":{"blocked_requests":0,"mode":"redact","redacted_requests":0,"secrets_found":0,"warned_requests":0},)"
            R"("image_pipeline_enabled":true,)"
            R"("llm":{"cache_read_tokens":0,"cache_write_tokens":0,"input_tokens":0,"output_tokens":0,"reasoning_tokens":0,"requests":0,)"
            R"("stream_cache_read_tokens":0,"stream_cache_write_tokens":0,"stream_input_tokens":0,"stream_mid_errors":0,)"
            R"("stream_output_tokens":0,"stream_reasoning_tokens":0,"stream_requests":0,"total_tokens":0},)"
            R"("local":{"input_tokens_estimated":0,"requests":0},)"
            R"("local_llm":"http://localhost:8081/v1/chat/completions",)"
            R"("per_model":{},)"
            R"("remote":{"bypass_requests":0,"cache_read_tokens":0,"cache_write_tokens":0,"input_tokens":0,"output_tokens":0,)"
            R"("reasoning_tokens":0,"requests":0,"stream_cache_read_tokens":0,"stream_cache_write_tokens":0,)"
            R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_reasoning_tokens":0,)"
            R"("stream_requests":0,"total_cache_read_tokens":0,"total_cache_write_tokens":0,"total_input_tokens":0,)"
            R"("total_output_tokens":0,"total_reasoning_tokens":0,"total_tokens":0},)"
            R"("requests_processed":0,"tool_execution_enabled":true,"upstream":"https://api.openai.com/v1",)"
            R"("upstreams":[)"
            R"({"has_api_key":true,"models":["gpt-4o","o1"],"name":"alpha","url":"https://alpha.example/v1","user_agent":"agent/1"},)"
            R"({"has_api_key":true,"models":[],"name":"beta","url":"https://beta.example/v1","user_agent":null},)"
            R"({"has_api_key":false,"models":["x"],"name":"gamma","url":"https://gamma.example/v1","user_agent":null}]})");
  EXPECT_EQ(body.find("sk-secret-value"), std::string::npos);
}

TEST(ServiceEndpoints, StatsAfterTrafficWithTotalsAndSortedModels) {
  Config config;
  config.image_pipeline.enabled = false;
  config.tool_execution.enabled = false;
  config.server.upstream_url = "http://up.example/v1";
  config.llm.endpoint = "http://127.0.0.1:9/v1/chat/completions";
  carry::AppState state = state_with(config);
  state.requests_processed->write([](std::uint64_t& v) { v = 4; });
  state.stats->write([](metrics::ProxyStats& s) {
    s.record_remote_completion("m", 10, 5, {1000, 200, 4});
    s.record_local_completion("b-local", 3, 2, {1, 0, 2});
    s.record_bypass_request("A");
    s.remote_input_tokens += 1;
    s.remote_output_tokens += 1;
    s.record_remote_stream_start("m");
    s.remote_stream_input_tokens += 100;
    s.remote_stream_output_tokens += 50;
    s.remote_stream_details.add(300, 60, 7);
    s.model("m").details.add(300, 60, 7);
    s.remote_stream_mid_errors += 1;
    s.record_local_stream_start("b-local");
    s.llm_stream_input_tokens += 20;
    s.llm_stream_output_tokens += 30;
    s.llm_stream_mid_errors += 1;
    s.llm_stream_details.add(8, 0, 9);
    s.model("b-local").details.add(8, 0, 9);
  });
  EXPECT_EQ(stats_body(state),
            R"({"guard":{"blocked_requests":0,"mode":"redact","redacted_requests":0,"secrets_found":0,"warned_requests":0},)"
            R"("image_pipeline_enabled":false,)"
            R"("llm":{"cache_read_tokens":1,"cache_write_tokens":0,"input_tokens":3,"output_tokens":2,"reasoning_tokens":2,)"
            R"("requests":1,"stream_cache_read_tokens":8,"stream_cache_write_tokens":0,"stream_input_tokens":20,)"
            R"("stream_mid_errors":1,"stream_output_tokens":30,"stream_reasoning_tokens":9,"stream_requests":1,)"
            R"("total_tokens":55},)"
            R"("local":{"input_tokens_estimated":0,"requests":0},)"
            R"("local_llm":"http://127.0.0.1:9/v1/chat/completions",)"
            R"("per_model":{)"
            R"("A":{"cache_read_tokens":0,"cache_write_tokens":0,"input_tokens":0,"output_tokens":0,"reasoning_tokens":0,)"
            R"("requests":1,"stream_requests":0,"total_tokens":0},)"
            R"("b-local":{"cache_read_tokens":9,"cache_write_tokens":0,"input_tokens":3,"output_tokens":2,)"
            R"("reasoning_tokens":11,"requests":1,"stream_requests":1,"total_tokens":5},)"
            R"("m":{"cache_read_tokens":1300,"cache_write_tokens":260,"input_tokens":10,"output_tokens":5,)"
            R"("reasoning_tokens":11,"requests":1,"stream_requests":1,"total_tokens":15}},)"
            R"("remote":{"bypass_requests":1,"cache_read_tokens":1000,"cache_write_tokens":200,"input_tokens":11,)"
            R"("output_tokens":6,"reasoning_tokens":4,"requests":1,"stream_cache_read_tokens":300,)"
            R"("stream_cache_write_tokens":60,"stream_input_tokens":100,"stream_mid_errors":1,"stream_output_tokens":50,)"
            R"("stream_reasoning_tokens":7,"stream_requests":1,"total_cache_read_tokens":1300,)"
            R"("total_cache_write_tokens":260,"total_input_tokens":111,"total_output_tokens":56,)"
            R"("total_reasoning_tokens":11,"total_tokens":167},)"
            R"("requests_processed":4,"tool_execution_enabled":false,"upstream":"http://up.example/v1","upstreams":[]})");
}

TEST(ServiceEndpoints, StatsCountersAreUnsigned64Bit) {
  carry::AppState state = state_with(Config{});
  state.requests_processed->write([](std::uint64_t& v) { v = 18446744073709551615ull; });
  state.stats->write([](metrics::ProxyStats& s) {
    s.record_remote_completion("m", 9223372036854775808ull, 9223372036854775807ull);
  });
  const std::string body = stats_body(state);
  EXPECT_NE(body.find(R"("input_tokens":9223372036854775808,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("total_tokens":18446744073709551615})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("requests_processed":18446744073709551615,)"), std::string::npos) << body;
}

}  // namespace
}  // namespace korvalin::proxy
