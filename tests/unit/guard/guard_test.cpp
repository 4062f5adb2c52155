// The guard's decisions beyond single built-in findings: keys korvalin holds, rules of the
// user's own, turned-off rules, several and overlapping secrets, secrets in member names and in
// bodies that are not JSON, very long tokens, the mode that scans nothing, and the texts a
// client and the log receive.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <thread>

#include "guard/guard.h"
#include "samples.h"

namespace korvalin::guard {
namespace {

Guard build(Settings s) {
  auto g = Guard::build(s);
  EXPECT_TRUE(g.ok()) << g.error();
  return std::move(g).value();
}

std::string chat(std::string_view content) {
  return R"({"model":"m","messages":[{"role":"user","content":")" + test::escape(content) + R"("}]})";
}

bool valid_json(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  return parser.parse(text).get(doc) == simdjson::SUCCESS;
}

constexpr std::string_view kGithub = "ghp_R8fT2kLm9QzX4vB7nW1pY6sD3hJ5aC0eG2uK";
constexpr std::string_view kOpenAi = "sk-proj-Qw3rT5yU7iO9pA1sD3fG5hJ7kL9zX1cV3bN5mQ7wE9rT1yU3iO5pA7sD9fG1hJ3";

TEST(HeldKeys, AreFoundByValueWhateverTheirShape) {
  const std::string held = "gw/7Hq2Lm9x+Kp4Rt8Vz";  // no rule knows this shape
  const Guard g = build({Mode::Redact, {}, {}, {}, {held, "short"}});
  // '/' written as "\/" by some encoders; the key found all the same.
  const std::string body = R"({"messages":[{"role":"user","content":"key gw\/7Hq2Lm9x+Kp4Rt8Vz and short"}]})";
  const Verdict v = g.check(body);
  ASSERT_EQ(v.action, Action::Redact);
  ASSERT_EQ(v.findings.size(), 1u);
  EXPECT_EQ(v.findings[0].rule, "configured-key");
  EXPECT_EQ(v.body, R"({"messages":[{"role":"user","content":"key [REDACTED:configured-key] and short"}]})");
  // Keys under eight bytes are not looked for: they would match ordinary words.
  EXPECT_EQ(g.check(chat("a short story")).action, Action::Pass);
}

TEST(HeldKeys, ThatARuleAlsoFindsAreOneSecret) {
  const Guard g = build({Mode::Redact, {}, {}, {}, {std::string(kOpenAi)}});
  const Verdict v = g.check(chat(std::string("export OPENAI_API_KEY=") + std::string(kOpenAi)));
  ASSERT_EQ(v.findings.size(), 1u) << v.summary();
  EXPECT_EQ(v.header_value(), "redacted=1");
  EXPECT_EQ(v.body, chat("export OPENAI_API_KEY=[REDACTED:openai-api-key]"));
}

TEST(UserRules, FireOnlyNearTheirKeywords) {
  const Guard g = build({Mode::Block, {}, {{"acme-token", "tk_[a-z0-9]{24}", {"ACME", "deploy"}}}, {}, {}});
  const std::string token = "tk_0a1b2c3d4e5f6a7b8c9d0e1f";
  const Verdict near = g.check(chat("the Acme key is " + token));
  ASSERT_EQ(near.action, Action::Block);
  EXPECT_EQ(near.findings[0].rule, "acme-token");
  EXPECT_EQ(g.check(chat("DEPLOY=" + token)).action, Action::Block);
  // More than 80 bytes between keyword and match: too far.
  EXPECT_EQ(g.check(chat("acme\n" + std::string(90, '.') + token)).action, Action::Pass);
  EXPECT_EQ(g.check(chat(token)).action, Action::Pass);
}

TEST(UserRules, WithoutKeywordsFireAnywhereAndShowInTheNames) {
  const Guard g = build({Mode::Redact, {}, {{"internal", "int-[0-9]{12}", {}}}, {}, {}});
  const Verdict v = g.check(chat("ticket int-012345678901 closed"));
  ASSERT_EQ(v.action, Action::Redact);
  EXPECT_EQ(v.body, chat("ticket [REDACTED:internal] closed"));
  EXPECT_NE(std::find(g.rule_names().begin(), g.rule_names().end(), "internal"), g.rule_names().end());
}

TEST(UserRules, ThatDoNotCompileAreNamed) {
  auto g = Guard::build({Mode::Redact, {}, {{"broken", "a(b", {}}}, {}, {}});
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error(), "guard.rules: broken: Missing close parenthesis for group started at index 1.");
  EXPECT_EQ(pattern_error("a(b"), "Missing close parenthesis for group started at index 1.");
  EXPECT_EQ(pattern_error("a+b"), std::nullopt);
}

TEST(DisabledRules, AreNeitherScannedNorNamed) {
  const Guard g = build({Mode::Block, {}, {}, {"github-token"}, {}});
  EXPECT_EQ(g.check(chat(std::string(kGithub))).action, Action::Pass);
  EXPECT_EQ(std::find(g.rule_names().begin(), g.rule_names().end(), "github-token"), g.rule_names().end());
  EXPECT_EQ(g.rule_count(), builtin_rules().size() - 1);
}

TEST(Modes, OffScansNothing) {
  const Guard g = build({Mode::Off, {}, {}, {}, {}});
  const Verdict v = g.check(chat(std::string(kGithub)));
  EXPECT_EQ(v.action, Action::Pass);
  EXPECT_TRUE(v.findings.empty());
}

TEST(Modes, ParseAndName) {
  for (Mode m : {Mode::Redact, Mode::Block, Mode::Warn, Mode::Off}) EXPECT_EQ(parse_mode(mode_name(m)), m);
  EXPECT_EQ(parse_mode("Block"), std::nullopt);
  EXPECT_EQ(parse_mode(""), std::nullopt);
}

TEST(SeveralSecrets, AreEachRedactedAndListedInBodyOrder) {
  const Guard g = build({Mode::Redact, {}, {}, {}, {}});
  const std::string body = R"({"messages":[{"role":"system","content":"a )" + std::string(kGithub) +
                           R"("},{"role":"user","content":[{"type":"text","text":")" + std::string(kOpenAi) + " and " +
                           std::string(kGithub) + R"("}]}]})";
  const Verdict v = g.check(body);
  ASSERT_EQ(v.findings.size(), 3u);
  EXPECT_EQ(v.header_value(), "redacted=3");
  EXPECT_EQ(v.findings[0].location, "messages[0].content");
  EXPECT_EQ(v.findings[1].rule, "openai-api-key");
  EXPECT_EQ(v.findings[1].location, "messages[1].content[0].text");
  EXPECT_EQ(v.findings[2].location, "messages[1].content[0].text");
  EXPECT_EQ(v.body, R"({"messages":[{"role":"system","content":"a [REDACTED:github-token]"},{"role":"user","content":[{"type":"text","text":"[REDACTED:openai-api-key] and [REDACTED:github-token]"}]}]})");
  EXPECT_EQ(v.summary(), "3 secrets: github-token at messages[0].content, openai-api-key at messages[1].content[0].text, "
                         "github-token at messages[1].content[0].text");
}

TEST(BlockMessage, NamesRulesAndPlacesAndTheWayOut) {
  const Guard g = build({Mode::Block, {}, {}, {}, {}});
  const Verdict v = g.check(chat(std::string(kGithub)));
  ASSERT_EQ(v.action, Action::Block);
  EXPECT_EQ(v.block_message(),
            "the request holds 1 secret and was not sent: github-token in messages[0].content. If a value is no "
            "secret, add it to guard.allow in korvalin's configuration (the value itself, or re: and a regular "
            "expression); guard.disable turns a rule off, and guard.mode: redact sends such requests with each "
            "secret replaced");
}

TEST(Places, AMemberNameHoldingASecretIsNotShown) {
  const Guard g = build({Mode::Redact, {}, {}, {}, {}});
  const std::string body = R"({"tools":[{"type":"function","function":{"name":"f","parameters":{")" +
                           std::string(kGithub) + R"(":{"type":"string"}}}}]})";
  const Verdict v = g.check(body);
  ASSERT_EQ(v.findings.size(), 1u);
  EXPECT_EQ(v.findings[0].location, "tools[0].function.parameters.*");
  EXPECT_EQ(v.findings[0].location.find("ghp_"), std::string::npos);
  EXPECT_TRUE(valid_json(v.body));
}

TEST(Places, ABodyThatIsNotJsonIsStillRedacted) {
  const Guard g = build({Mode::Redact, {}, {}, {}, {}});
  const std::string body = "token: " + std::string(kGithub) + " {";
  const Verdict v = g.check(body);
  ASSERT_EQ(v.findings.size(), 1u);
  EXPECT_EQ(v.findings[0].location, "byte 7");
  EXPECT_EQ(v.body, "token: [REDACTED:github-token] {");
  // A body that is one JSON string.
  const Verdict s = g.check("\"" + std::string(kGithub) + "\"");
  ASSERT_EQ(s.findings.size(), 1u);
  EXPECT_EQ(s.findings[0].location, "the body");
}

// A match far longer than the first window looked at for its rule: the window grows until it
// holds the start.
TEST(LongTokens, AreFoundWhole) {
  const Guard g = build({Mode::Redact, {}, {}, {}, {}});
  test::Rng rng(3);
  const std::string jwt = "eyJhbGciOiJSUzI1NiJ9.eyJ" + test::draw(rng, "abcdefghijklmnopqrstuvwxyz0123456789", 30000) +
                          "." + test::draw(rng, "ABCDEFGHIJ0123456789", 342);
  const std::string before = test::draw(rng, "abc ", 5000) + " ";
  const Verdict v = g.check(chat(before + jwt + " end"));
  ASSERT_EQ(v.findings.size(), 1u);
  EXPECT_EQ(v.findings[0].rule, "jwt");
  EXPECT_EQ(v.body, chat(before + "[REDACTED:jwt] end"));
}

// One guard, many threads: each scans with scratch space of its own, while another finishes
// compiling.
TEST(Threads, ScanTheSameGuardAtOnce) {
  const Guard g = build({Mode::Redact, {}, {}, {}, {}});
  std::thread preparing([&] { g.prepare(); });
  const std::string body = chat("x " + std::string(kOpenAi) + " y");
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (g.check(body).body == chat("x [REDACTED:openai-api-key] y")) ++right;
      }
    });
  }
  for (auto& t : threads) t.join();
  preparing.join();
  EXPECT_EQ(right.load(), 800);
}

TEST(BuiltInAllowList, HoldsTheDocumentationExamples) {
  const Guard g = build({Mode::Block, {}, {}, {}, {}});
  for (std::string_view example : {"AKIAIOSFODNN7EXAMPLE", "AKIAI44QH8DHBEXAMPLE"}) {
    EXPECT_EQ(g.check(chat(example)).action, Action::Pass) << example;
  }
  // An AWS key id that is not an example is still found.
  EXPECT_EQ(g.check(chat("AKIAZ7Q4RT2LMK3XWP5N")).action, Action::Block);
}

}  // namespace
}  // namespace korvalin::guard
