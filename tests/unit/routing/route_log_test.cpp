// The log line decide_route hands back for the caller to write.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "routing/route.h"
#include "test_messages.h"

namespace korvalin::routing {
namespace {

using namespace test;

// Builds a request that holds only a model name and messages; every other field keeps its default.
wire::ChatCompletionRequest request(std::string model, std::vector<ChatMessage> messages) {
  wire::ChatCompletionRequest r;
  r.model = std::move(model);
  r.messages = std::move(messages);
  return r;
}

// Each row describes a request shape: the model it names, whether it carries the oversized
// conversation, its classification, its caller, and the exact line expected.
struct LineCase {
  const char* name;
  std::string model;
  bool too_big;
  IntentClassification classification;
  RouteCaller caller;
  std::optional<std::string> expected;  // nothing: the request leaves no line
};

// Under the default config, SHELL at 0.80 qualifies for fast routing and DEBUG at 0.75 does not,
// and a request naming config.llm.model is sent as requested. Only qualifying requests that name
// another model produce a line. The line gives the intent name and the confidence to two decimals,
// followed by either fitted/total messages or the fallback wording, which the streaming caller
// ends with "to remote".
TEST(DecideRouteLine, OneInfoLineOnlyForQualifyingRequests) {
  const Config config;
  const IntentClassification shell{Intent::Shell, 0.8f, "shell"};
  const IntentClassification debug{Intent::Debug, 0.75f, "debug"};
  const std::vector<ChatMessage> fits = {text_msg(Role::System, "s"), text_msg(Role::User, "list the files"),
                                         text_msg(Role::Assistant, "a"), text_msg(Role::User, "ls -la")};
  // One 20000-byte user message, too large for the local budget under the default config, so
  // nothing fits and there is no system message to keep.
  const std::vector<ChatMessage> too_big = {sized_msg(Role::User, 20000, 'x')};

  const std::vector<LineCase> cases = {
      {"as requested: silent", config.llm.model, false, shell, RouteCaller::NonStream, std::nullopt},
      {"as requested, streamed: silent", config.llm.model, false, shell, RouteCaller::Stream, std::nullopt},
      {"remote: silent", "gpt-4o", false, debug, RouteCaller::NonStream, std::nullopt},
      {"remote, streamed: silent", "gpt-4o", false, debug, RouteCaller::Stream, std::nullopt},
      {"fits", "gpt-4o", false, shell, RouteCaller::NonStream,
       "Fast routing (non-stream): intent=SHELL conf=0.80 \u2192 local LLM, messages 4/4"},
      {"too big", "gpt-4o", true, shell, RouteCaller::NonStream,
       "Fast routing (non-stream): intent=SHELL conf=0.80 \u2014 all 1 messages exceed local budget, falling back"},
      {"fits, streamed", "gpt-4o", false, shell, RouteCaller::Stream,
       "Fast routing: intent=SHELL conf=0.80 \u2192 local LLM, messages 4/4"},
      {"too big, streamed", "gpt-4o", true, shell, RouteCaller::Stream,
       "Fast routing: intent=SHELL conf=0.80 \u2014 all 1 messages exceed local budget, falling back to remote"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row builds a fresh request with either the oversized conversation or the four-message
    // one. All four messages of the latter fit, hence "4/4".
    const RouteOutcome out =
        decide_route(request(c.model, c.too_big ? too_big : fits), c.classification, config, c.caller);
    if (!c.expected) {
      EXPECT_FALSE(out.line);
      continue;
    }
    ASSERT_TRUE(out.line);
    // Routing lines are always written at Info level.
    EXPECT_EQ(out.line->level, log::Level::Info);
    EXPECT_EQ(out.line->text, *c.expected);
  }
}

}  // namespace
}  // namespace korvalin::routing
