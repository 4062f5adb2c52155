/*
 * Tests how a model name picks an upstream and how a call to it is built, along with the readers
 * of incoming request headers. resolve_upstream maps a model name to a configured upstream by
 * exact match and to server.upstream_url otherwise. build_upstream_call then takes that target and
 * places either the upstream's configured key or the client's credential on the request, records
 * which one in auth_source, and lists every credential header it added. The ChatHeaders tests pin
 * the matching rules of client_authorization, bypass_requested and websocket_upgrade_requested.
 */
#include "plan/upstream.h"

#include <gtest/gtest.h>

#include "plan/chat_headers.h"

namespace korvalin::plan {
namespace {

Config two_upstreams() {
  Config c;
  c.server.upstream_url = "https://default.example/v1";
  c.upstreams.push_back({"keyed", "https://a.example/v1", "sk-a", "agent-a/1", {"model-a"}, {}});
  c.upstreams.push_back({"open", "https://b.example/v1/", std::nullopt, std::nullopt, {"model-b"}, {}});
  return c;
}

// Names compare exactly and the first match wins, matching how the builder writes lower-case
// names.
std::optional<std::string> header(const http_client::Headers& headers, const std::string& name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

TEST(ResolveUpstream, ExactNamesSelectTheirUpstreamOthersTheDefault) {
  Config c = two_upstreams();
  EXPECT_EQ(resolve_upstream(c, "model-a").url, "https://a.example/v1");
  EXPECT_EQ(resolve_upstream(c, "model-a").api_key, "sk-a");
  // Case, a trailing space, an empty name and a prefix all miss, so only exact names select an
  // upstream; the default carries no key or agent.
  for (const char* other : {"Model-A", "model-a ", "", "model"}) {
    auto t = resolve_upstream(c, other);
    EXPECT_EQ(t.url, "https://default.example/v1") << other;
    EXPECT_FALSE(t.api_key) << other;
    EXPECT_FALSE(t.user_agent) << other;
  }
  // No slash handling: a base with a trailing slash gives two slashes.
  EXPECT_EQ(chat_completions_url(resolve_upstream(c, "model-b")), "https://b.example/v1//chat/completions");
}

TEST(BuildUpstreamCall, ConfiguredKeyReplacesClientCredential) {
  Config c = two_upstreams();
  wire::ChatCompletionRequest req;
  req.model = "model-a";
  const std::optional<std::string> client = "Bearer client-secret";

  // A configured key replaces the client's credential, and the upstream's user agent is added.
  auto keyed = build_upstream_call(resolve_upstream(c, "model-a"), req, client);
  EXPECT_EQ(keyed.request.url, "https://a.example/v1/chat/completions");
  EXPECT_EQ(header(keyed.request.headers, "authorization"), "Bearer sk-a");
  EXPECT_EQ(header(keyed.request.headers, "user-agent"), "agent-a/1");
  EXPECT_EQ(header(keyed.request.headers, "content-type"), "application/json");
  EXPECT_EQ(auth_source_label(keyed.auth_source), "upstream-config");

  // "other" resolves to the default upstream, which has no key, so the client's own authorization
  // passes through and no user-agent is set.
  auto passthrough = build_upstream_call(resolve_upstream(c, "other"), req, client);
  EXPECT_EQ(header(passthrough.request.headers, "authorization"), "Bearer client-secret");
  EXPECT_FALSE(header(passthrough.request.headers, "user-agent"));
  EXPECT_EQ(auth_source_label(passthrough.auth_source), "client-passthrough");

  // With neither a key nor a client credential the call carries no authorization at all.
  auto none = build_upstream_call(resolve_upstream(c, "other"), req, std::nullopt);
  EXPECT_FALSE(header(none.request.headers, "authorization"));
  EXPECT_EQ(auth_source_label(none.auth_source), "none");
}

TEST(ChatHeaders, AuthorizationByteTestAndBypassFlag) {
  // A tab is accepted, while a value with bytes outside ASCII is treated as no credential.
  EXPECT_EQ(client_authorization({{"authorization", "Bearer x\ty"}}), "Bearer x\ty");
  EXPECT_FALSE(client_authorization({{"authorization", "Bearer \xC3\xA9"}}));
  EXPECT_FALSE(client_authorization({}));
  // The first value is the one read.
  EXPECT_EQ(client_authorization({{"authorization", "first"}, {"authorization", "second"}}), "first");

  // Only the word "true" in any letter case counts; nothing is trimmed, so padded or other truthy
  // spellings are refused.
  for (const char* yes : {"true", "TRUE", "True", "tRuE"}) EXPECT_TRUE(bypass_requested({{"x-korvalin-bypass", yes}})) << yes;
  for (const char* no : {"1", "yes", "on", " true", "true ", "truee", "", "false"}) {
    EXPECT_FALSE(bypass_requested({{"x-korvalin-bypass", no}})) << no;
  }
  // The first value decides even when a later one says true.
  EXPECT_FALSE(bypass_requested({{"x-korvalin-bypass", "no"}, {"x-korvalin-bypass", "true"}}));
}

TEST(BuildUpstreamCall, AnthropicStyleKeyGoesAsXApiKeyOnChatToo) {
  Config c = two_upstreams();
  // The "anthropic" api setting sends the configured key as x-api-key, even on a chat call;
  // stream_usage set to false is carried into the target.
  c.upstreams[0].api = "anthropic";
  c.upstreams[0].stream_usage = false;
  const UpstreamTarget target = resolve_upstream(c, "model-a");
  EXPECT_EQ(target.api, UpstreamApi::Anthropic);
  EXPECT_FALSE(target.stream_usage);
  wire::ChatCompletionRequest req;
  auto call = build_upstream_call(target, req, std::optional<std::string>("Bearer client"));
  // The exact list shows the client's bearer is dropped and no authorization header is added.
  EXPECT_EQ(call.request.headers, (http_client::Headers{{"content-type", "application/json"},
                                                        {"x-api-key", "sk-a"},
                                                        {"user-agent", "agent-a/1"}}));
}

// Every credential the call carries is marked as one, whichever header it went in, so that the
// client keeps it from a redirect to another origin.
TEST(BuildUpstreamCall, MarksEveryCredentialItAdds) {
  using Names = std::vector<std::string>;
  Config c = two_upstreams();
  UpstreamTarget openai = resolve_upstream(c, "model-a");
  // A copy of the keyed target with only the api switched, so the two cases differ in nothing
  // else.
  UpstreamTarget anthropic = openai;
  anthropic.api = UpstreamApi::Anthropic;
  const UpstreamTarget open = resolve_upstream(c, "model-b");
  struct Case {
    const char* name;
    // Held by reference; the targets are locals that outlive the cases array.
    const UpstreamTarget& target;
    // The client's authorization comes first and its x-api-key second, as the cases show.
    ClientCredentials client;
    Names marked;
  };
  const Case cases[] = {
      {"configured key, OpenAI style", openai, {"Bearer client", "client-key"}, {"authorization"}},
      {"configured key, Anthropic style", anthropic, {"Bearer client", "client-key"}, {"x-api-key"}},
      {"the client's two credentials", open, {"Bearer client", "client-key"}, {"authorization", "x-api-key"}},
      {"the client's x-api-key", open, {std::nullopt, "client-key"}, {"x-api-key"}},
      {"no credential", open, {std::nullopt, std::nullopt}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // This overload takes a path, a body, both client credentials and extra headers;
    // anthropic-version is among those extra headers and must never be marked.
    const UpstreamCall call = build_upstream_call(k.target, "/messages", "{}", k.client,
                                                  {{"anthropic-version", "2023-06-01"}});
    EXPECT_EQ(call.request.credential_headers, k.marked);
    // Each marked name is also present on the request.
    for (const std::string& name : k.marked) EXPECT_TRUE(header(call.request.headers, name)) << name;
  }
}

TEST(ChatHeaders, WebSocketUpgradeAmongTheListedProtocols) {
  // The header is a comma-separated list whose entries are trimmed and compared ignoring case.
  for (const char* yes : {"websocket", "WebSocket", "h2c, websocket", " websocket "}) {
    EXPECT_TRUE(websocket_upgrade_requested({{"upgrade", yes}})) << yes;
  }
  // An entry must equal "websocket" whole: a longer word or a split one does not match.
  for (const char* no : {"h2c", "websockets", "", "web socket"}) {
    EXPECT_FALSE(websocket_upgrade_requested({{"upgrade", no}})) << no;
  }
  // Only the upgrade header is read; the token in connection does not count.
  EXPECT_FALSE(websocket_upgrade_requested({{"connection", "websocket"}}));
}

}  // namespace
}  // namespace korvalin::plan
