// Which Messages and Responses requests the local model answers through its chat completions
// (by name, by intent, never a tool conversation by intent), what the plan carries for the
// answer's translation, count_tokens as an estimate, and the fallback to the client's own call.

#include "plan/translated_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "json/value.h"
#include "plan/passthrough_plan.h"

namespace korvalin::plan {
namespace {

// test_config never sets a local model name, so a sent body naming this model shows the planner
// filled in its configured default; keep_model_name turns that off.
constexpr const char* kLocalModel = "qwen2-vl-7b-instruct-q4_k_m";
// Translated calls go to exactly this URL; with llm.messages set to "native" the call goes to the
// /v1/messages path beside it instead.
constexpr const char* kChatUrl = "http://localhost:8081/v1/chat/completions";

// The aliases are glob patterns: "claude-3-5-haiku-latest" matches the first and "gpt-5-nano" the
// second, while "claude-sonnet-4-5" and "gpt-5" match neither, so those two can go local only by
// intent.
Config test_config() {
  Config c;
  c.server.upstream_url = "https://default.example/v1";
  c.llm.endpoint = kChatUrl;
  c.llm.aliases = {"claude-*haiku-*", "gpt-*-nano"};
  return c;
}

// text and model are spliced in unescaped, so they must hold no quote or backslash; extra lands
// after the messages array and must start with a comma. Example: ("m", "hi") gives
// {"model":"m","max_tokens":50,"stream":false,"messages":[{"role":"user","content":"hi"}]}.
std::string messages_body(const std::string& model, const std::string& text, bool stream = false,
                          const std::string& extra = "") {
  return R"({"model":")" + model + R"(","max_tokens":50,"stream":)" + (stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":")" + text + "\"}]" + extra + "}";
}

// The input is a single string rather than a list of items; extra follows it and must start with a
// comma.
std::string responses_body(const std::string& model, const std::string& text, const std::string& extra = "") {
  return R"({"model":")" + model + R"(","input":")" + text + "\"" + extra + "}";
}

// Every plan carries the client query "?beta=true", so the tests can show it dropped on the local
// call and kept on the remote fallback.
CallPlan plan(const Config& c, api::Endpoint endpoint, const std::string& model, const std::string& body,
              bool stream = false, const http::Headers& headers = {}) {
  return plan_passthrough(c, endpoint, headers, "?beta=true", wire::PassthroughRequest{model, stream, false}, body);
}

// The model the call names, "" when its body is no object with a string model.
std::string sent_model(const CallPlan& p) {
  auto parsed = json::parse(p.call.body);
  // A parse failure or a non-object body gives "" so the comparison fails cleanly instead of
  // dereferencing nothing.
  if (!parsed.ok() || parsed->as_object() == nullptr) return "";
  auto model = parsed->as_object()->find("model");
  if (model == parsed->as_object()->end() || model->second.as_string() == nullptr) return "";
  return *model->second.as_string();
}

// With the default LlmConfig, Messages, CountTokens and Responses are translated; ChatCompletions
// and Embeddings never are, since the local server speaks chat completions itself.
TEST(TranslatedPlan, WhichEndpointsAreTranslated) {
  LlmConfig llm;
  EXPECT_TRUE(translated_locally(llm, api::Endpoint::Responses));
  EXPECT_TRUE(translated_locally(llm, api::Endpoint::Messages));
  EXPECT_TRUE(translated_locally(llm, api::Endpoint::CountTokens));
  EXPECT_FALSE(translated_locally(llm, api::Endpoint::ChatCompletions));
  EXPECT_FALSE(translated_locally(llm, api::Endpoint::Embeddings));
  // "native" stops translation for Messages and its CountTokens only; Responses stays translated.
  llm.messages = "native";
  EXPECT_TRUE(translated_locally(llm, api::Endpoint::Responses));  // always: local servers lack it
  EXPECT_FALSE(translated_locally(llm, api::Endpoint::Messages));
  EXPECT_FALSE(translated_locally(llm, api::Endpoint::CountTokens));
}

TEST(TranslatedPlan, ByNameTheLocalChatCallWithTheAnswersTranslation) {
  const Config c = test_config();
  struct Case {
    api::Endpoint endpoint;
    std::string model;
    std::string body;
    AnswerApi api;
  };
  // The second case shows the local model's own name is answered locally too, not only an alias.
  const Case cases[] = {
      {api::Endpoint::Messages, "claude-3-5-haiku-latest", messages_body("claude-3-5-haiku-latest", "explain this"),
       AnswerApi::Messages},
      {api::Endpoint::Messages, kLocalModel, messages_body(kLocalModel, "explain this"), AnswerApi::Messages},
      {api::Endpoint::Responses, "gpt-5-nano", responses_body("gpt-5-nano", "explain this"), AnswerApi::Responses},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.model);
    CallPlan p = plan(c, k.endpoint, k.model, k.body, false, {{"authorization", "Bearer client"}});
    // The streamed message is evaluated only when the assertion fails, which is when refusal holds
    // a value, so the dereference always has an object.
    ASSERT_FALSE(p.refusal) << p.refusal->text;
    EXPECT_TRUE(p.local);
    EXPECT_EQ(p.call.url, kChatUrl);  // the chat completions themselves, without the client's query
    EXPECT_EQ(p.call.headers, (http_client::Headers{{"content-type", "application/json"}}));
    EXPECT_EQ(sent_model(p), kLocalModel);
    EXPECT_EQ(p.dialect, usage::Dialect::Chat);  // the local server reports the usage
    EXPECT_EQ(p.translation.api, k.api);
    EXPECT_EQ(p.translation.model, k.model);  // the answer names the client's model
    // Even a two-word prompt estimates at least one input token.
    EXPECT_GE(p.translation.input_estimate, 1u);
    // No ready answer: unlike count_tokens, a real call to the local server is made.
    EXPECT_FALSE(p.answer);
  }
}

TEST(TranslatedPlan, KeepModelNameSendsTheClientsName) {
  Config c = test_config();
  c.llm.keep_model_name = true;
  CallPlan p = plan(c, api::Endpoint::Responses, "gpt-5-nano", responses_body("gpt-5-nano", "hi"));
  EXPECT_EQ(sent_model(p), "gpt-5-nano");
}

// Only tools of type "custom" are listed, by name, so the answer's translation knows which of the
// model's tool calls to render as custom ones.
TEST(TranslatedPlan, CustomToolsTravelToTheAnswersTranslation) {
  const Config c = test_config();
  const std::string body =
      responses_body("gpt-5-nano", "patch it", R"(,"tools":[{"type":"custom","name":"apply_patch"}])");
  CallPlan p = plan(c, api::Endpoint::Responses, "gpt-5-nano", body);
  EXPECT_EQ(p.translation.custom_tools, (std::vector<std::string>{"apply_patch"}));
}

// previous_response_id points at a stored response the local server does not have, so a local
// request carrying it is refused with 400 and the field named; a remote one is left untouched.
TEST(TranslatedPlan, AnUntranslatableRequestIsRefusedByNameAndForwardedOtherwise) {
  const Config c = test_config();
  const std::string stored = responses_body("gpt-5-nano", "hi", R"(,"previous_response_id":"resp_1")");
  CallPlan local = plan(c, api::Endpoint::Responses, "gpt-5-nano", stored);
  ASSERT_TRUE(local.refusal);
  EXPECT_EQ(local.refusal->status(), 400);
  EXPECT_NE(local.refusal->text.find("previous_response_id"), std::string::npos) << local.refusal->text;
  // Not the local model's to refuse: it goes as it came.
  const std::string remote_body = responses_body("gpt-5", "who are you", R"(,"previous_response_id":"resp_1")");
  CallPlan remote = plan(c, api::Endpoint::Responses, "gpt-5", remote_body);
  EXPECT_FALSE(remote.refusal);
  EXPECT_FALSE(remote.local);
  EXPECT_EQ(remote.call.body, remote_body);
}

// 400 characters of content must estimate at least 100 tokens; the answer is built in the plan
// itself, so no upstream is called.
TEST(TranslatedPlan, CountTokensForTheLocalModelIsAnEstimateAnsweredAtOnce) {
  const Config c = test_config();
  const std::string body = R"({"model":"claude-3-5-haiku-latest","messages":[{"role":"user","content":")" +
                           std::string(400, 'x') + "\"}]}";
  CallPlan p = plan(c, api::Endpoint::CountTokens, "claude-3-5-haiku-latest", body);
  ASSERT_TRUE(p.answer);
  EXPECT_TRUE(p.local);
  EXPECT_EQ(p.answer->status, 200);
  EXPECT_EQ(http::find_header(p.answer->headers, "x-korvalin-token-count"), "estimate");
  const std::string prefix = R"({"input_tokens":)";
  ASSERT_EQ(p.answer->body.substr(0, prefix.size()), prefix) << p.answer->body;
  // stoull reads the leading digits and stops at the closing brace, so the rest of the body needs
  // no stripping.
  EXPECT_GE(std::stoull(p.answer->body.substr(prefix.size())), 100u);
  // An answer given at once has nothing to retry, so no fallback is planned.
  EXPECT_FALSE(p.fallback);
  // Never by intent: a remote model's count is the remote upstream's.
  CallPlan remote = plan(c, api::Endpoint::CountTokens, "claude-sonnet-4-5", messages_body("claude-sonnet-4-5", "who are you"));
  EXPECT_FALSE(remote.local);
  EXPECT_FALSE(remote.answer);
}

// The case names label the prompts; only short requests with no tools and nothing the translation
// would drop go local.
TEST(TranslatedPlan, ByIntentAFastRequestWithoutToolsGoesLocal) {
  const Config c = test_config();
  const std::string kTool = R"(,"tools":[{"name":"f","input_schema":{"type":"object"}}])";
  struct Case {
    const char* name;
    api::Endpoint endpoint;
    std::string body;
    bool local;
  };
  const Case cases[] = {
      {"meta", api::Endpoint::Messages, messages_body("claude-sonnet-4-5", "who are you"), true},
      {"shell", api::Endpoint::Responses, responses_body("gpt-5", "list the files"), true},
      {"not fast", api::Endpoint::Messages, messages_body("claude-sonnet-4-5", "design a parser"), false},
      {"tools", api::Endpoint::Messages, messages_body("claude-sonnet-4-5", "who are you", false, kTool), false},
      {"responses tools", api::Endpoint::Responses,
       responses_body("gpt-5", "who are you", R"(,"tools":[{"type":"function","name":"f"}])"), false},
      // Content the local server cannot take: it would not see what it is asked about.
      {"dropped", api::Endpoint::Messages,
       R"({"model":"claude-sonnet-4-5","max_tokens":5,"messages":[{"role":"user","content":"who are you"},)"
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"text","text":"x"}]},)"
       R"({"role":"user","content":"who are you"}]})",
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The model passed to the plan matches the one in each body.
    const std::string model = k.endpoint == api::Endpoint::Messages ? "claude-sonnet-4-5" : "gpt-5";
    CallPlan p = plan(c, k.endpoint, model, k.body);
    EXPECT_EQ(p.local, k.local);
    if (!k.local) {
      // A request kept remote is forwarded byte for byte and carries no translation.
      EXPECT_EQ(p.call.body, k.body);  // as it came
      EXPECT_FALSE(p.translation);
      continue;
    }
    EXPECT_EQ(p.call.url, kChatUrl);
    EXPECT_EQ(sent_model(p), kLocalModel);
    EXPECT_EQ(p.translation.model, model);
    // The client asked for a remote model, so a local answer by intent keeps the remote call ready
    // as a fallback.
    EXPECT_TRUE(p.fallback);
  }
}

// test_config lists no allowed origins, so a request carrying any Origin header is not taken local
// by intent.
TEST(TranslatedPlan, ByIntentNotForAPageThatMayNotSpendTheLocalModel) {
  const Config c = test_config();
  CallPlan p = plan(c, api::Endpoint::Messages, "claude-sonnet-4-5", messages_body("claude-sonnet-4-5", "who are you"),
                    false, {{"origin", "https://evil.example"}});
  EXPECT_FALSE(p.local);
}

// The 3000-byte first message alone exceeds the budget, so trimming must drop it while keeping the
// system text and the last user message.
TEST(TranslatedPlan, ByIntentTrimmedToTheLocalBudgetWithItsLine) {
  Config c = test_config();
  c.llm.max_context = 1000;  // 750 tokens: 1500 bytes
  const std::string body = R"({"model":"claude-sonnet-4-5","max_tokens":5,"system":"Be brief.","messages":[)"
                           R"({"role":"user","content":")" + std::string(3000, 'a') + R"("},)"
                           R"({"role":"assistant","content":"b"},{"role":"user","content":"list the files"}]})";
  CallPlan p = plan(c, api::Endpoint::Messages, "claude-sonnet-4-5", body);
  ASSERT_TRUE(p.local);
  EXPECT_EQ(p.call.body.find(std::string(3000, 'a')), std::string::npos);
  EXPECT_NE(p.call.body.find("list the files"), std::string::npos);
  EXPECT_NE(p.call.body.find("Be brief."), std::string::npos);
  bool line = false;
  // Any single line holding both "intent=SHELL" and "2/4" satisfies the check.
  for (const PlanLine& l : p.lines) line |= l.text.find("intent=SHELL") != std::string::npos && l.text.find("2/4") != std::string::npos;
  EXPECT_TRUE(line);
}

TEST(TranslatedPlan, FallbackIsTheClientsOwnCallAtItsRemoteUpstream) {
  Config c = test_config();
  // The upstream is listed for the haiku name, so the fallback's target is this upstream and not
  // server.upstream_url.
  UpstreamConfig anthropic{"an", "https://an.example/v1", "sk-an", std::nullopt, {"claude-3-5-haiku-latest"}, {}};
  anthropic.api = "anthropic";
  c.upstreams = {anthropic};
  const std::string body = messages_body("claude-3-5-haiku-latest", "hi", true);
  const http::Headers client = {{"x-api-key", "client-key"}, {"anthropic-version", "2023-06-01"}};
  CallPlan p = plan_passthrough(c, api::Endpoint::Messages, client, "?beta=true",
                                wire::PassthroughRequest{"claude-3-5-haiku-latest", true, false}, body);
  // The request streams, so the plan sets the body's stream flag and the passed flag in step.
  ASSERT_TRUE(p.local && p.fallback);
  // A context-size error from the local server is one the fallback applies to.
  EXPECT_TRUE(p.fallback.applies(400, R"({"error":"context size exceeded"})"));
  EXPECT_EQ(p.fallback.dialect, usage::Dialect::Messages);
  UpstreamCall retry = p.fallback.call();
  // The retry keeps the client's query string, which the local call dropped.
  EXPECT_EQ(retry.request.url, "https://an.example/v1/messages?beta=true");
  EXPECT_EQ(retry.request.body, body);
  // The upstream's configured key is used, not the client's x-api-key.
  EXPECT_EQ(retry.auth_source, AuthSource::UpstreamConfig);
  // Client headers such as anthropic-version travel with the retry.
  EXPECT_EQ(http::find_header(retry.request.headers, "anthropic-version"), "2023-06-01");
}

TEST(TranslatedPlan, NativeMessagesGoAsTheyCame) {
  Config c = test_config();
  c.llm.messages = "native";
  const std::string body = messages_body("claude-3-5-haiku-latest", "who are you");
  CallPlan p = plan(c, api::Endpoint::Messages, "claude-3-5-haiku-latest", body);
  EXPECT_TRUE(p.local);
  // Native mode keeps the Messages API: no translation, Messages usage, yet the local model's name
  // is still sent.
  EXPECT_EQ(p.call.url, "http://localhost:8081/v1/messages");
  EXPECT_FALSE(p.translation);
  EXPECT_EQ(p.dialect, usage::Dialect::Messages);
  EXPECT_EQ(sent_model(p), kLocalModel);
  // By intent a request stays as it was routed before: the native API is for names.
  EXPECT_FALSE(plan(c, api::Endpoint::Messages, "claude-sonnet-4-5", messages_body("claude-sonnet-4-5", "who are you")).local);
}

}  // namespace
}  // namespace korvalin::plan
