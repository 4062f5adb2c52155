// Where a forwarded-as-it-came request goes and what it carries: endpoint × credential style ×
// configured key or not × local model, the body's one rewrite, and the refusals.

#include "plan/passthrough_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/include_usage.h"

namespace korvalin::plan {
namespace {

// Planned as the local model even in tests that leave llm.model unset.
constexpr const char* kLocalModel = "qwen2-vl-7b-instruct-q4_k_m";

// Three upstreams: one with a key and a user agent, one of the anthropic api with a key, and one
// of that api with neither. A model listed by none of them goes to server.upstream_url.
Config test_config() {
  Config c;
  c.server.upstream_url = "https://default.example/v1";
  UpstreamConfig openai{"oa", "https://oa.example/v1", "sk-oa", "agent/1", {"oa-model"}, {}};
  UpstreamConfig anthropic{"an", "https://an.example/v1", "sk-an", std::nullopt, {"an-model"}, {}};
  anthropic.api = "anthropic";
  UpstreamConfig anthropic_open{"an-open", "https://open.example", std::nullopt, std::nullopt, {"an-open"}, {}};
  anthropic_open.api = "anthropic";
  c.upstreams = {openai, anthropic, anthropic_open};
  return c;
}

// Every credential a client may send, and the Messages API's own headers.
const http::Headers kClient = {{"authorization", "Bearer client"},
                               {"x-api-key", "client-key"},
                               {"anthropic-version", "2023-06-01"},
                               {"anthropic-beta", "tools-2024"},
                               {"openai-organization", "org"}};

// The odd spacing and the two-byte é show that the body is sent byte for byte and that body_bytes
// counts bytes: 33 for these 32 characters.
const std::string kBody = R"({"model":"m", "input" : "héllo"})";

// Plans with no query string and no client stream_options; the headers default to every credential
// style at once.
CallPlan plan(const Config& c, api::Endpoint endpoint, const std::string& model, bool stream = false,
                     const http::Headers& headers = kClient, std::string body = kBody) {
  return plan_passthrough(c, endpoint, headers, "", wire::PassthroughRequest{model, stream, false}, std::move(body));
}

// A configured key replaces both client credentials with one in its upstream's style, Bearer or
// x-api-key. With no key, both client credentials go on as they came. The client's other headers
// follow in every case.
TEST(PassthroughPlan, UrlAndCredentialByEndpointStyleAndKey) {
  using Headers = http_client::Headers;
  // The client's own headers other than its credentials travel with every remote call.
  const Headers kAnthropicHeaders = {
      {"anthropic-version", "2023-06-01"}, {"anthropic-beta", "tools-2024"}, {"openai-organization", "org"}};
  // Builds the expected list in order: content-type, the credential, the client's other headers,
  // then any extra. The order matters because headers are compared as a whole list.
  auto with = [&](Headers credential, Headers tail = {}) {
    Headers all = {{"content-type", "application/json"}};
    all.insert(all.end(), credential.begin(), credential.end());
    all.insert(all.end(), kAnthropicHeaders.begin(), kAnthropicHeaders.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Case {
    api::Endpoint endpoint;
    const char* model;
    const char* url;
    Headers headers;
    AuthSource auth;
  };
  const Headers client_both = {{"authorization", "Bearer client"}, {"x-api-key", "client-key"}};
  // Only the first upstream has a user agent, so only its rows end with one. The open upstream's
  // URL lacks /v1, and the endpoint path is appended to it as it stands.
  const Case cases[] = {
      // OpenAI style with a key: Bearer, the client's credentials dropped, the user agent added.
      {api::Endpoint::Responses, "oa-model", "https://oa.example/v1/responses",
       with({{"authorization", "Bearer sk-oa"}}, {{"user-agent", "agent/1"}}), AuthSource::UpstreamConfig},
      {api::Endpoint::Embeddings, "oa-model", "https://oa.example/v1/embeddings",
       with({{"authorization", "Bearer sk-oa"}}, {{"user-agent", "agent/1"}}), AuthSource::UpstreamConfig},
      // Anthropic style with a key: x-api-key alone.
      {api::Endpoint::Messages, "an-model", "https://an.example/v1/messages", with({{"x-api-key", "sk-an"}}),
       AuthSource::UpstreamConfig},
      {api::Endpoint::CountTokens, "an-model", "https://an.example/v1/messages/count_tokens",
       with({{"x-api-key", "sk-an"}}), AuthSource::UpstreamConfig},
      // No key configured, either style: the client's own credentials as they came.
      {api::Endpoint::Messages, "an-open", "https://open.example/messages", with(client_both),
       AuthSource::ClientPassthrough},
      {api::Endpoint::Completions, "unlisted", "https://default.example/v1/completions", with(client_both),
       AuthSource::ClientPassthrough},
  };
  const Config c = test_config();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(api::endpoint_info(k.endpoint).path) + " " + k.model);
    CallPlan p = plan(c, k.endpoint, k.model);
    EXPECT_FALSE(p.refusal);
    EXPECT_FALSE(p.local);
    EXPECT_EQ(p.call.url, k.url);
    EXPECT_EQ(p.call.headers, k.headers);
    EXPECT_EQ(p.auth_source, k.auth);
    // A call that is not a streamed completion keeps its body unchanged.
    EXPECT_EQ(p.call.body, kBody);  // untouched
    EXPECT_EQ(p.body_bytes, kBody.size());
  }
  // No credential at all.
  EXPECT_EQ(plan(c, api::Endpoint::Responses, "unlisted", false, {}).auth_source, AuthSource::None);
}

TEST(PassthroughPlan, LocalModelByEndpoint) {
  Config c = test_config();
  struct Case {
    api::Endpoint endpoint;
    const char* endpoint_url;
    const char* url;    // nullptr: refused
    const char* cause;  // a part of the refusal's text
  };
  const Case cases[] = {
      {api::Endpoint::Completions, "http://localhost:8081/v1/chat/completions", "http://localhost:8081/v1/completions", ""},
      {api::Endpoint::Embeddings, "http://h:1/chat/completions", "http://h:1/embeddings", ""},
      {api::Endpoint::Completions, "http://h:1/v1/chat/completions", "http://h:1/v1/completions", ""},
      {api::Endpoint::Embeddings, "http://h:1/v1/generate", nullptr, "does not end with /chat/completions"},
      {api::Endpoint::Completions, "http://h:1/v1/chat/completions/", nullptr, "does not end with /chat/completions"},
      // llm.messages: native: the local server's own Messages API.
      {api::Endpoint::Messages, "http://h:1/v1/chat/completions", "http://h:1/v1/messages", ""},
      {api::Endpoint::CountTokens, "http://h:1/v1/chat/completions", "http://h:1/v1/messages/count_tokens", ""},
      {api::Endpoint::Messages, "http://h:1/v1/generate", nullptr, "does not end with /chat/completions"},
  };
  // Set once before the loop, so the Messages and CountTokens rows go to the local server's own
  // Messages paths.
  c.llm.messages = "native";
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(api::endpoint_info(k.endpoint).path) + " " + k.endpoint_url);
    // Only the endpoint changes between rows; the Config is shared and edited in place.
    c.llm.endpoint = k.endpoint_url;
    CallPlan p = plan(c, k.endpoint, kLocalModel);
    EXPECT_TRUE(p.local);
    if (k.url == nullptr) {
      ASSERT_TRUE(p.refusal);
      EXPECT_EQ(p.refusal->status(), 400);
      EXPECT_NE(p.refusal->text.find(k.cause), std::string::npos) << p.refusal->text;
      continue;
    }
    EXPECT_FALSE(p.refusal);
    EXPECT_EQ(p.call.url, k.url);
    // Never the client's credential, nor a user agent.
    EXPECT_EQ(p.call.headers, (http_client::Headers{{"content-type", "application/json"}}));
    EXPECT_EQ(p.call.body, kBody);
  }
}

// Only a streamed Completions call gets kIncludeUsageMember, added after a comma before the
// closing brace. It is not added when the client sent stream_options, when the upstream sets
// stream_usage false, or on Responses and Messages.
TEST(PassthroughPlan, StreamedCompletionsAskForUsageUnlessTheClientOrUpstreamSaysOtherwise) {
  Config c = test_config();
  // upstreams[1] is the upstream named an, which serves an-model.
  c.upstreams[1].stream_usage = false;  // an-model
  const std::string body = R"({"model":"x","stream":true})";
  const std::string asked = R"({"model":"x","stream":true,)" + std::string(wire::kIncludeUsageMember) + "}";
  struct Case {
    api::Endpoint endpoint;
    const char* model;
    bool stream;
    bool has_stream_options;
    bool expect_asked;
  };
  const Case cases[] = {
      {api::Endpoint::Completions, "oa-model", true, false, true},
      {api::Endpoint::Completions, kLocalModel, true, false, true},
      {api::Endpoint::Completions, "oa-model", false, false, false},
      {api::Endpoint::Completions, "oa-model", true, true, false},
      {api::Endpoint::Completions, "an-model", true, false, false},  // stream_usage: false
      {api::Endpoint::Responses, "oa-model", true, false, false},    // reports usage by itself
      {api::Endpoint::Messages, "oa-model", true, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(api::endpoint_info(k.endpoint).path) + " " + k.model);
    CallPlan p = plan_passthrough(c, k.endpoint, {}, "", wire::PassthroughRequest{k.model, k.stream, k.has_stream_options},
                                         body);
    // streamed follows the request's flag on every endpoint.
    EXPECT_EQ(p.streamed, k.stream);
    EXPECT_EQ(p.call.body, k.expect_asked ? asked : body);
  }
}

// A page from an origin outside the defaults is refused when the call would spend a configured key
// or the local model, even if it brings its own credential. An unlisted model travels on the
// client's credentials and is not refused, and neither is an allowed origin or a request with no
// origin.
TEST(PassthroughPlan, OriginRefusalWhenAConfiguredKeyOrTheLocalModelWouldBeSpent) {
  const Config c = test_config();
  const http::Headers page = {{"origin", "https://evil.example"}};
  const http::Headers allowed = {{"origin", "http://localhost:3000"}};
  EXPECT_TRUE(plan(c, api::Endpoint::Messages, "an-model", false, page).refused_for_origin());
  EXPECT_TRUE(plan(c, api::Endpoint::Responses, "oa-model", true, page).refused_for_origin());
  EXPECT_FALSE(plan(c, api::Endpoint::Responses, "unlisted", false, page).refused_for_origin());
  EXPECT_FALSE(plan(c, api::Endpoint::Responses, "oa-model", false, allowed).refused_for_origin());
  // The local model, whatever credential the page sends.
  EXPECT_TRUE(plan(c, api::Endpoint::Embeddings, kLocalModel, false, page).refused_for_origin());
  http::Headers page_with_key = page;
  page_with_key.emplace_back("authorization", "Bearer client");
  EXPECT_TRUE(plan(c, api::Endpoint::Completions, kLocalModel, true, page_with_key).refused_for_origin());
  EXPECT_FALSE(plan(c, api::Endpoint::Embeddings, kLocalModel, false, allowed).refused_for_origin());
  EXPECT_FALSE(plan(c, api::Endpoint::Embeddings, kLocalModel, false, {}).refused_for_origin());
}

// The client's query, even a bare "?", is appended verbatim to the remote URL, and an empty one
// adds nothing. Local calls use llm.endpoint's own URL; Responses goes to it unchanged.
TEST(PassthroughPlan, QueryStringGoesToTheRemoteUpstreamOnly) {
  const Config c = test_config();
  const struct {
    api::Endpoint endpoint;
    const char* model;
    const char* query;
    const char* url;
  } cases[] = {
      {api::Endpoint::Messages, "an-model", "?beta=true", "https://an.example/v1/messages?beta=true"},
      {api::Endpoint::CountTokens, "an-model", "?beta=true", "https://an.example/v1/messages/count_tokens?beta=true"},
      {api::Endpoint::Responses, "oa-model", "?a=1&b=%20x", "https://oa.example/v1/responses?a=1&b=%20x"},
      {api::Endpoint::Embeddings, "oa-model", "?", "https://oa.example/v1/embeddings?"},
      {api::Endpoint::Completions, "oa-model", "", "https://oa.example/v1/completions"},
      // The local server gets its own URL, without the client's query.
      {api::Endpoint::Embeddings, kLocalModel, "?beta=true", "http://localhost:1234/v1/embeddings"},
      {api::Endpoint::Responses, kLocalModel, "?beta=true", "http://localhost:1234/v1/chat/completions"},
  };
  // A copy with the local model and its endpoint named outright.
  Config local = c;
  local.llm.model = kLocalModel;
  local.llm.endpoint = "http://localhost:1234/v1/chat/completions";
  for (const auto& k : cases) {
    CallPlan p = plan_passthrough(local, k.endpoint, kClient, k.query,
                                         wire::PassthroughRequest{k.model, false, false}, kBody);
    EXPECT_EQ(p.call.url, k.url) << k.query;
  }
}

}  // namespace
}  // namespace korvalin::plan
