/*
 * Tests plan_chat, which turns a chat completion request and its headers into a ChatPlan. The plan
 * holds the route, the request actually sent, the upstream call with its URL, headers and body,
 * the credential source, a byte count and the log lines. fallback_call builds the remote call a
 * plan's request can be retried with, and is_context_overflow classifies error responses. The
 * cases cover routes, credentials, page origins, stream usage options and fallbacks. All of them
 * use one config: a default upstream and one keyed upstream serving model-a.
 */
#include "plan/chat_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log/log.h"

namespace korvalin::plan {
namespace {

using wire::ChatMessage;
using wire::Role;

constexpr const char* kLocalModel = "qwen2-vl-7b-instruct-q4_k_m";
constexpr const char* kLocalUrl = "http://localhost:8081/v1/chat/completions";
constexpr const char* kDefaultUrl = "https://default.example/v1/chat/completions";
constexpr const char* kKeyedUrl = "https://a.example/v1/chat/completions";

// One keyed upstream serves model-a with its own key and user agent; the other remote models here
// go to the default upstream. Planned URLs are these base URLs with /chat/completions appended.
Config test_config() {
  Config c;
  c.server.upstream_url = "https://default.example/v1";
  c.upstreams.push_back({"keyed", "https://a.example/v1", "sk-a", "agent-a/1", {"model-a"}, {}});
  return c;
}

// Builds a message whose content holds plain text.
ChatMessage msg(Role role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content.v = std::move(text);
  return m;
}

// Classified SHELL at 0.8, and small enough for the local model.
std::vector<ChatMessage> shell_chat() { return {msg(Role::System, "be brief"), msg(Role::User, "list the files")}; }
// Classified UNKNOWN: never fast-routed.
std::vector<ChatMessage> plain_chat() { return {msg(Role::User, "hello there")}; }
// SHELL, but no message fits the local budget.
std::vector<ChatMessage> huge_shell_chat() { return {msg(Role::User, "list the files " + std::string(20000, 'x'))}; }
// SHELL; the local budget keeps the system message and the last user message.
std::vector<ChatMessage> long_shell_chat() {
  // Sizes in bytes: system 1000, user 5000, assistant 4000, and the last user message 15 + 2985 =
  // 3000.
  return {msg(Role::System, std::string(1000, 's')), msg(Role::User, std::string(5000, 'u')),
          msg(Role::Assistant, std::string(4000, 'a')), msg(Role::User, "list the files " + std::string(2985, 'x'))};
}

// stream is set only when asked for, so a non-streamed request leaves the field unset.
wire::ChatCompletionRequest chat(std::string model, std::vector<ChatMessage> messages, bool stream = false) {
  wire::ChatCompletionRequest r;
  r.model = std::move(model);
  r.messages = std::move(messages);
  if (stream) r.stream = true;
  return r;
}

const http::Headers kClientAuth = {{"authorization", "Bearer client"}};
const http_client::Headers kJson = {{"content-type", "application/json"}};

// The expected plan: route, model and message count sent, the count of original messages kept,
// call URL and headers, credential source, the include_usage value when stream_options are sent,
// body_bytes and the log lines.
struct PlanCase {
  const char* name;
  http::Headers headers;
  wire::ChatCompletionRequest request;
  // expected
  ChatRoute route;
  std::string sent_model;
  std::size_t sent_messages;
  std::optional<std::size_t> original_messages;
  std::string url;
  http_client::Headers call_headers;
  AuthSource auth_source;
  std::optional<bool> include_usage;  // nothing: no stream_options
  // Here body_bytes is the message text length for remote routes and 0 for local and bypass
  // routes. That gives 11 for "hello there" and 15 + 20000 = 20015 for the huge chat.
  std::uint64_t body_bytes;
  std::vector<std::string> lines;  // all INFO on korvalin::server
};

TEST(PlanChat, RouteRequestCredentialAndLines) {
  // The client's own stream_options with include_usage false, to show they are left as given.
  wire::ChatCompletionRequest own_options = chat(kLocalModel, plain_chat(), true);
  own_options.stream_options = wire::StreamOptions{false};

  // On the default upstream the client's authorization passes, while the keyed upstream gets its
  // configured key and user agent instead. A credential holding a non-ASCII byte is dropped, and
  // nothing of the client's reaches the local model. The bypass value matches in any case
  // ("TRUE"), yet a streamed request is fast-routed anyway and the flag is only logged. Streams
  // get include_usage true when the client gave no stream_options.
  const std::vector<PlanCase> cases = {
      {"remote: the client's credential passes, no user agent", kClientAuth, chat("gpt-x", plain_chat()),
       ChatRoute::Remote, "gpt-x", 1, std::nullopt, kDefaultUrl,
       {{"content-type", "application/json"}, {"authorization", "Bearer client"}}, AuthSource::ClientPassthrough,
       std::nullopt, 11, {"Chat completion request: model=gpt-x, messages=1, stream=false, bypass=false"}},
      {"remote: a configured key replaces the credential", kClientAuth, chat("model-a", plain_chat()),
       ChatRoute::Remote, "model-a", 1, std::nullopt, kKeyedUrl,
       {{"content-type", "application/json"}, {"authorization", "Bearer sk-a"}, {"user-agent", "agent-a/1"}},
       AuthSource::UpstreamConfig, std::nullopt, 11,
       {"Chat completion request: model=model-a, messages=1, stream=false, bypass=false"}},
      {"remote: a credential with a non-ASCII byte stays behind", {{"authorization", "Bearer \xC3\xA9"}},
       chat("gpt-x", plain_chat()), ChatRoute::Remote, "gpt-x", 1, std::nullopt, kDefaultUrl, kJson,
       AuthSource::None, std::nullopt, 11,
       {"Chat completion request: model=gpt-x, messages=1, stream=false, bypass=false"}},
      {"bypass: unrouted though it qualifies, no routing line", {{"x-korvalin-bypass", "TRUE"}, kClientAuth[0]},
       chat("model-a", shell_chat()), ChatRoute::Bypass, "model-a", 2, std::nullopt, kKeyedUrl,
       {{"content-type", "application/json"}, {"authorization", "Bearer sk-a"}, {"user-agent", "agent-a/1"}},
       AuthSource::UpstreamConfig, std::nullopt, 0,
       {"Chat completion request: model=model-a, messages=2, stream=false, bypass=true"}},
      {"bypass flag on a stream: routed anyway, the flag only logged", {{"x-korvalin-bypass", "true"}, kClientAuth[0]},
       chat("gpt-x", shell_chat(), true), ChatRoute::LocalFast, kLocalModel, 2, 2, kLocalUrl, kJson,
       AuthSource::None, true, 0,
       {"Chat completion request: model=gpt-x, messages=2, stream=true, bypass=true",
        "Fast routing: intent=SHELL conf=0.80 \u2192 local LLM, messages 2/2"}},
      {"fast routing trims to the budget, no credential to the local model", kClientAuth,
       chat("model-a", long_shell_chat()), ChatRoute::LocalFast, kLocalModel, 2, 4, kLocalUrl, kJson,
       AuthSource::None, std::nullopt, 0,
       {"Chat completion request: model=model-a, messages=4, stream=false, bypass=false",
        "Fast routing (non-stream): intent=SHELL conf=0.80 \u2192 local LLM, messages 2/4"}},
      {"nothing fits: remote with the falling-back line", {}, chat("gpt-x", huge_shell_chat()), ChatRoute::Remote,
       "gpt-x", 1, std::nullopt, kDefaultUrl, kJson, AuthSource::None, std::nullopt, 20015,
       {"Chat completion request: model=gpt-x, messages=1, stream=false, bypass=false",
        "Fast routing (non-stream): intent=SHELL conf=0.80 \u2014 all 1 messages exceed local budget, falling back"}},
      {"nothing fits, streamed: remote, usage asked for", kClientAuth, chat("gpt-x", huge_shell_chat(), true),
       ChatRoute::Remote, "gpt-x", 1, std::nullopt, kDefaultUrl,
       {{"content-type", "application/json"}, {"authorization", "Bearer client"}}, AuthSource::ClientPassthrough,
       true, 20015,
       {"Chat completion request: model=gpt-x, messages=1, stream=true, bypass=false",
        "Fast routing: intent=SHELL conf=0.80 \u2014 all 1 messages exceed local budget, falling back to remote"}},
      {"local as requested: unchanged, no routing line", kClientAuth, chat(kLocalModel, shell_chat()),
       ChatRoute::LocalAsRequested, kLocalModel, 2, std::nullopt, kLocalUrl, kJson, AuthSource::None, std::nullopt,
       0, {"Chat completion request: model=qwen2-vl-7b-instruct-q4_k_m, messages=2, stream=false, bypass=false"}},
      {"the client's own stream_options stand", {}, own_options, ChatRoute::LocalAsRequested, kLocalModel, 1,
       std::nullopt, kLocalUrl, kJson, AuthSource::None, false, 0,
       {"Chat completion request: model=qwen2-vl-7b-instruct-q4_k_m, messages=1, stream=true, bypass=false"}},
  };

  const Config config = test_config();
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The routing line differs by stream mode. A non-streamed plan says "(non-stream)", and its
    // fall-back line ends without "to remote".
    const ChatPlan plan = plan_chat(config, c.headers, c.request);
    EXPECT_EQ(plan.route, c.route);
    EXPECT_EQ(plan.streamed, c.request.is_streaming());
    EXPECT_EQ(plan.requested_model, c.request.model);
    EXPECT_EQ(plan.sent.model, c.sent_model);
    EXPECT_EQ(plan.sent.messages.size(), c.sent_messages);
    EXPECT_EQ(plan.original_messages ? std::optional(plan.original_messages->size()) : std::nullopt,
              c.original_messages);
    ASSERT_EQ(plan.sent.stream_options.has_value(), c.include_usage.has_value());
    if (c.include_usage) {
      EXPECT_EQ(plan.sent.stream_options->include_usage, *c.include_usage);
    }
    EXPECT_EQ(plan.call.url, c.url);
    EXPECT_EQ(plan.call.headers, c.call_headers);
    // The body must be exactly the encoding of plan.sent, so sent describes what goes over the
    // wire.
    EXPECT_EQ(plan.call.body, wire::encode_chat_request(plan.sent));
    EXPECT_EQ(plan.auth_source, c.auth_source);
    EXPECT_EQ(plan.body_bytes, c.body_bytes);
    ASSERT_EQ(plan.lines.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(plan.lines[i].level, log::Level::Info);
      EXPECT_EQ(plan.lines[i].target, log::kServer);
      EXPECT_EQ(plan.lines[i].text, c.lines[i]);
    }
    // Lines of an unwanted level are not made; the plan is otherwise the same.
    const ChatPlan quiet = plan_chat(config, c.headers, c.request, [](log::Level) { return false; });
    EXPECT_TRUE(quiet.lines.empty());
    EXPECT_EQ(quiet.route, plan.route);
    EXPECT_EQ(quiet.call.body, plan.call.body);
  }
}

// A page whose origin is not allowed spends neither a configured key nor the local model: it is
// never fast-routed there, and naming the local model is refused.
TEST(PlanChat, PageOfAnotherOriginNeverReachesTheLocalModel) {
  // refused marks a plan that names something a page from another origin may not use: the local
  // model by name, or a model on a keyed upstream. A model on the default upstream is not refused,
  // is not fast-routed, and goes there with the client's credential.
  const struct {
    const char* name;
    const char* origin;  // nullptr: none
    const char* model;
    ChatRoute route;
    bool refused;
  } cases[] = {
      {"names the local model", "https://evil.example", kLocalModel, ChatRoute::LocalAsRequested, true},
      {"would be fast-routed: goes where it named", "https://evil.example", "gpt-x", ChatRoute::Remote, false},
      {"would be fast-routed to a keyed upstream", "https://evil.example", "model-a", ChatRoute::Remote, true},
      {"allowed page: fast-routed", "http://localhost:3000", "gpt-x", ChatRoute::LocalFast, false},
      {"allowed page: the local model by name", "http://127.0.0.1", kLocalModel, ChatRoute::LocalAsRequested,
       false},
      {"no page", nullptr, "gpt-x", ChatRoute::LocalFast, false},
  };
  const Config config = test_config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers headers = kClientAuth;
    // Without an origin header the request counts as coming from no page, and is fast-routed.
    if (c.origin) headers.emplace_back("origin", c.origin);
    // Both stream modes must give the same route and refusal.
    for (bool stream : {false, true}) {
      const ChatPlan plan = plan_chat(config, headers, chat(c.model, shell_chat(), stream));
      EXPECT_EQ(plan.route, c.route);
      EXPECT_EQ(plan.refused_for_origin(), c.refused);
      if (c.route == ChatRoute::Remote) {
        EXPECT_NE(plan.call.url, kLocalUrl);
        EXPECT_EQ(plan.sent.model, c.model);
        // The one line is the request line; no fast-routing decision is logged.
        EXPECT_EQ(plan.lines.size(), 1u);  // no fast-routing line
      }
    }
  }
}

// As these cases show, overflow needs status 400 and a body with "context" or "exceed" in lower
// case. Other statuses, an empty body and upper-case words do not count.
TEST(ContextOverflow, A400NamingTheContextOrAnExcess) {
  const struct {
    int status;
    const char* body;
    bool overflow;
  } cases[] = {
      {400, R"({"error":"the request exceeds the available context size"})", true},
      {400, "context", true},
      {400, "input would exceed the limit", true},
      {400, R"({"error":"invalid role"})", false},
      {400, "", false},
      {400, "CONTEXT EXCEEDED", false},  // the words are matched as written
      {500, "context size exceeded", false},
      {413, "context size exceeded", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_context_overflow(c.status, c.body), c.overflow) << c.status << " " << c.body;
  }
}

// Decodes the body a call would send. A decode failure fails the test and returns an empty
// request, so later checks fail instead of reading a bad value.
wire::ChatCompletionRequest sent_body(const http_client::Request& call) {
  auto decoded = wire::decode_chat_request(call.body);
  EXPECT_TRUE(decoded.ok());
  return decoded.ok() ? std::move(decoded).value() : wire::ChatCompletionRequest{};
}

TEST(FallbackCall, WholeConversationUnderTheRequestedModelElseAsSentLocally) {
  const Config config = test_config();

  // Fast-routed: the fallback restores the four messages the local model never saw.
  wire::ChatCompletionRequest trimmed = chat("model-a", long_shell_chat(), true);
  // The temperature must survive trimming and reappear on the fallback.
  trimmed.temperature = 0.5f;
  const ChatPlan fast = plan_chat(config, kClientAuth, trimmed);
  ASSERT_EQ(fast.route, ChatRoute::LocalFast);
  // The fallback goes where the requested model would go remotely, with that upstream's key and
  // user agent rather than the local call's bare headers.
  const UpstreamCall fallback = fallback_call(fast);
  EXPECT_EQ(fallback.request.url, kKeyedUrl);
  EXPECT_EQ(fallback.request.headers,
            (http_client::Headers{
                {"content-type", "application/json"}, {"authorization", "Bearer sk-a"}, {"user-agent", "agent-a/1"}}));
  EXPECT_EQ(fallback.auth_source, AuthSource::UpstreamConfig);
  const wire::ChatCompletionRequest body = sent_body(fallback.request);
  EXPECT_EQ(body.model, "model-a");
  ASSERT_EQ(body.messages.size(), 4u);
  // The restored second message is the 5000-byte user message the local call left out.
  EXPECT_EQ(std::get<std::string>(body.messages[1].content.v), std::string(5000, 'u'));
  EXPECT_EQ(body.temperature, 0.5f);
  ASSERT_TRUE(body.stream_options);
  // Usage is asked for on the fallback stream, since stream_usage is not turned off for this
  // upstream here.
  EXPECT_TRUE(body.stream_options->include_usage);

  // Asked of the local model by name: the same messages go to the default upstream, the
  // client's credential with them.
  const ChatPlan named = plan_chat(config, kClientAuth, chat(kLocalModel, shell_chat(), true));
  ASSERT_EQ(named.route, ChatRoute::LocalAsRequested);
  const UpstreamCall retry = fallback_call(named);
  EXPECT_EQ(retry.request.url, kDefaultUrl);
  EXPECT_EQ(retry.request.headers,
            (http_client::Headers{{"content-type", "application/json"}, {"authorization", "Bearer client"}}));
  // The retry body is byte-for-byte the local call's body, so it still names the local model.
  EXPECT_EQ(retry.request.body, named.call.body);
}

TEST(StreamUsage, AStrictUpstreamIsNeverAskedForUsageTheLocalModelAlwaysIs) {
  Config config = test_config();
  // With stream_usage false, the planner never adds stream_options for this upstream.
  config.upstreams[0].stream_usage = false;  // serves model-a

  // Remote: not asked; a client's own choice still goes.
  const ChatPlan remote = plan_chat(config, kClientAuth, chat("model-a", plain_chat(), true));
  ASSERT_EQ(remote.route, ChatRoute::Remote);
  EXPECT_FALSE(sent_body(remote.call).stream_options);
  wire::ChatCompletionRequest own = chat("model-a", plain_chat(), true);
  own.stream_options = wire::StreamOptions{false};
  // A client's own stream_options still reach the strict upstream.
  ASSERT_TRUE(sent_body(plan_chat(config, kClientAuth, own).call).stream_options);

  // Fast-routed to the local model: asked there, and not on the fallback to the strict upstream.
  const ChatPlan fast = plan_chat(config, kClientAuth, chat("model-a", long_shell_chat(), true));
  ASSERT_EQ(fast.route, ChatRoute::LocalFast);
  EXPECT_TRUE(sent_body(fast.call).stream_options);
  // The local call asks for usage, but the fallback to the strict upstream must not.
  EXPECT_FALSE(sent_body(fallback_call(fast).request).stream_options);
}

}  // namespace
}  // namespace korvalin::plan
