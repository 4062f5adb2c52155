/*
 * Checks decide_route, which gives one of three outcomes for a chat request. LocalAsRequested
 * applies when the request names the configured local model exactly. LocalFast applies when the
 * classified intent is listed in routing.fast_local_intents and its confidence reaches the
 * threshold. Otherwise the outcome is Remote. A LocalFast outcome carries the conversation fitted
 * to the local context budget, and it becomes Remote when not even a system message can be kept.
 * fast_route_line builds the log line from the caller, the classification and the message counts.
 */
#include "routing/route.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "routing/message_text.h"
#include "test_messages.h"

namespace korvalin::routing {
namespace {

using namespace test;

// Every comparison with NaN is false, so a NaN threshold can never be reached.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

wire::ChatCompletionRequest request(std::string model, std::vector<ChatMessage> messages) {
  wire::ChatCompletionRequest r;
  r.model = std::move(model);
  r.messages = std::move(messages);
  return r;
}

// A two-message conversation small enough to fit the default budget whole, so a LocalFast outcome
// must carry both messages.
std::vector<ChatMessage> small_conversation() {
  return {text_msg(Role::System, "be brief"), text_msg(Role::User, "list the files")};
}

struct RouteCase {
  const char* name;
  std::vector<std::string> fast_intents;
  float threshold;
  Intent intent;
  float confidence;
  RouteDecision expected;
};

// A confidence equal to the threshold passes (0.8 at 0.8) while 0.79 does not. Entries match
// intent names ignoring ASCII letter case only, with no trimming and no hyphen standing for an
// underscore, and any entry in the list may match. A threshold of 0 admits every confidence and a
// threshold of 1 admits only full confidence.
TEST(DecideRoute, FastLocalQualification) {
  const std::vector<std::string> defaults = RoutingConfig{}.fast_local_intents;
  const std::vector<RouteCase> cases = {
      {"default SHELL at the threshold", defaults, 0.8f, Intent::Shell, 0.8f, RouteDecision::LocalFast},
      {"default META above it", defaults, 0.8f, Intent::Meta, 0.9f, RouteDecision::LocalFast},
      {"default DEBUG below it", defaults, 0.8f, Intent::Debug, 0.75f, RouteDecision::Remote},
      {"listed intent just below the threshold", defaults, 0.8f, Intent::Shell, 0.79f, RouteDecision::Remote},
      {"unlisted intent", defaults, 0.0f, Intent::Vision, 0.8f, RouteDecision::Remote},
      {"UNKNOWN", defaults, 0.8f, Intent::Unknown, 0.3f, RouteDecision::Remote},
      {"lower-case entry", {"shell"}, 0.8f, Intent::Shell, 0.8f, RouteDecision::LocalFast},
      {"mixed-case entry", {"sImple_cOde"}, 0.7f, Intent::SimpleCode, 0.7f, RouteDecision::LocalFast},
      {"trailing space never matches", {"SHELL "}, 0.8f, Intent::Shell, 0.8f, RouteDecision::Remote},
      {"leading space never matches", {" SHELL"}, 0.8f, Intent::Shell, 0.8f, RouteDecision::Remote},
      {"hyphen is not underscore", {"simple-code"}, 0.0f, Intent::SimpleCode, 0.7f, RouteDecision::Remote},
      {"only ASCII letters fold (long s)", {"\xC5\xBFHELL"}, 0.0f, Intent::Shell, 0.8f, RouteDecision::Remote},
      {"a later entry matches", {"META", "debug"}, 0.75f, Intent::Debug, 0.75f, RouteDecision::LocalFast},
      {"empty list", {}, 0.0f, Intent::Shell, 0.8f, RouteDecision::Remote},
      {"NaN threshold never qualifies", defaults, kNaN, Intent::Shell, 0.8f, RouteDecision::Remote},
      {"threshold 0 lets any confidence in", {"UNKNOWN"}, 0.0f, Intent::Unknown, 0.3f, RouteDecision::LocalFast},
      {"threshold 1 needs full confidence", defaults, 1.0f, Intent::Meta, 0.9f, RouteDecision::Remote},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh default Config in which only the intent list and the threshold
    // are replaced.
    Config config;
    config.routing.fast_local_intents = c.fast_intents;
    config.routing.confidence_threshold = c.threshold;
    const IntentClassification cls{c.intent, c.confidence, "reason"};
    // The decision must not depend on the caller, so both callers are tried with the same inputs.
    for (RouteCaller caller : {RouteCaller::NonStream, RouteCaller::Stream}) {
      const RouteOutcome out = decide_route(request("gpt-4o", small_conversation()), cls, config, caller);
      EXPECT_EQ(out.decision, c.expected);
      EXPECT_EQ(out.fitted.size(), c.expected == RouteDecision::LocalFast ? 2u : 0u);
      // This conversation fits, so exactly the qualifying requests carry a log line.
      EXPECT_EQ(out.line.has_value(), c.expected == RouteDecision::LocalFast);
    }
  }
}

// A request naming config.llm.model exactly is passed on as is. Even a 100000-byte message is not
// fitted and fitted stays empty, although the intent is UNKNOWN, which the default list does not
// admit.
TEST(DecideRoute, NamingTheLocalModelSendsEverythingUnchanged) {
  const Config config;
  const IntentClassification unknown{Intent::Unknown, 0.3f, "none"};
  const std::vector<ChatMessage> huge = {sized_msg(Role::User, 100000, 'a')};

  const RouteOutcome exact = decide_route(request(config.llm.model, huge), unknown, config, RouteCaller::NonStream);
  EXPECT_EQ(exact.decision, RouteDecision::LocalAsRequested);
  EXPECT_TRUE(exact.fitted.empty());

  // Only an exact name counts: another letter case is a remote model.
  const RouteOutcome upper =
      decide_route(request("QWEN2-VL-7B-INSTRUCT-Q4_K_M", huge), unknown, config, RouteCaller::NonStream);
  EXPECT_EQ(upper.decision, RouteDecision::Remote);
}

// Here the 1000-byte system message and the last 3000-byte user message are kept, in their
// original order. The 4000-byte assistant reply and the 5000-byte user message between them are
// dropped.
TEST(DecideRoute, FastRoutingCarriesTheFittedConversation) {
  const Config config;  // max_context 8192: budget 6144 tokens
  const IntentClassification shell{Intent::Shell, 0.8f, "shell"};

  const RouteOutcome fitted = decide_route(
      request("gpt-4o", {sized_msg(Role::System, 1000, 's'), sized_msg(Role::User, 5000, 'a'),
                         sized_msg(Role::Assistant, 4000, 'b'), sized_msg(Role::User, 3000, 'c')}),
      shell, config, RouteCaller::Stream);
  EXPECT_EQ(fitted.decision, RouteDecision::LocalFast);
  ASSERT_EQ(fitted.fitted.size(), 2u);
  EXPECT_EQ(message_text(fitted.fitted[0].content), std::string(1000, 's'));
  EXPECT_EQ(message_text(fitted.fitted[1].content), std::string(3000, 'c'));

  // Nothing fits and there is no system message: back to the remote upstream.
  const RouteOutcome none =
      decide_route(request("gpt-4o", {sized_msg(Role::User, 20000, 'a')}), shell, config, RouteCaller::NonStream);
  EXPECT_EQ(none.decision, RouteDecision::Remote);
  EXPECT_TRUE(none.fitted.empty());

  // With a system message the local model gets that message alone.
  const RouteOutcome system_only = decide_route(
      request("gpt-4o", {sized_msg(Role::System, 10, 's'), sized_msg(Role::User, 20000, 'a')}), shell, config,
      RouteCaller::NonStream);
  EXPECT_EQ(system_only.decision, RouteDecision::LocalFast);
  ASSERT_EQ(system_only.fitted.size(), 1u);
  EXPECT_EQ(system_only.fitted[0].role, Role::System);
}

// The budget is derived from max_context, and for these two huge values it must come out large
// enough to hold the 20000-byte message, not wrapped around to almost nothing.
TEST(DecideRoute, HugeContextsDoNotWrapIntoATinyBudget) {
  const IntentClassification shell{Intent::Shell, 0.8f, "shell"};
  // 3 * 6148914691236517206 is 2 modulo 2^64: a wrapping budget would be 0 and send this remote.
  for (std::uint64_t max_context : {std::uint64_t{6148914691236517206ull}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(max_context);
    Config config;
    config.llm.max_context = max_context;
    const RouteOutcome out = decide_route(request("gpt-4o", {sized_msg(Role::User, 20000, 'a')}), shell, config,
                                          RouteCaller::NonStream);
    EXPECT_EQ(out.decision, RouteDecision::LocalFast);
    EXPECT_EQ(out.fitted.size(), 1u);
  }
}

// Inputs to fast_route_line and the full line expected from them.
struct LineCase {
  RouteCaller caller;
  Intent intent;
  float confidence;
  std::size_t fitted;
  std::size_t total;
  const char* expected;
};

// The non-stream caller adds "(non-stream)" after "Fast routing". A nonzero fitted count gives the
// local wording with fitted/total, and zero gives the fallback wording with only the total. The
// streaming fallback ends with "to remote". Confidence is printed with two decimals, so 0.7 shows
// as 0.70.
TEST(FastRouteLine, WordingPerCallerAndOutcome) {
  const std::vector<LineCase> cases = {
      {RouteCaller::NonStream, Intent::Shell, 0.8f, 2, 4,
       "Fast routing (non-stream): intent=SHELL conf=0.80 \u2192 local LLM, messages 2/4"},
      {RouteCaller::NonStream, Intent::Meta, 0.9f, 0, 1,
       "Fast routing (non-stream): intent=META conf=0.90 \u2014 all 1 messages exceed local budget, falling back"},
      {RouteCaller::Stream, Intent::Debug, 0.75f, 3, 3,
       "Fast routing: intent=DEBUG conf=0.75 \u2192 local LLM, messages 3/3"},
      {RouteCaller::Stream, Intent::SimpleCode, 0.7f, 0, 2,
       "Fast routing: intent=SIMPLE_CODE conf=0.70 \u2014 all 2 messages exceed local budget, falling back to "
       "remote"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(fast_route_line(c.caller, {c.intent, c.confidence, "r"}, c.fitted, c.total), c.expected);
  }
}

}  // namespace
}  // namespace korvalin::routing
