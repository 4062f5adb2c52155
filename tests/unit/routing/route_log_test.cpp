// The lines decide_route writes through the process logger, read back from standard output.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "routing/route.h"
#include "test_messages.h"

namespace korvalin::routing {
namespace {

using namespace test;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

wire::ChatCompletionRequest request(std::string model, std::vector<ChatMessage> messages) {
  wire::ChatCompletionRequest r;
  r.model = std::move(model);
  r.messages = std::move(messages);
  return r;
}

TEST(DecideRouteLog, OneInfoLineOnTheServerTargetOnlyForQualifyingRequests) {
  // The logger can be installed once per process; this is the only test that does so.
  ASSERT_TRUE(log::init({"info", false, std::nullopt}).ok());
  const Config config;
  const IntentClassification shell{Intent::Shell, 0.8f, "shell"};
  const IntentClassification debug{Intent::Debug, 0.75f, "debug"};
  const std::vector<ChatMessage> fits = {text_msg(Role::System, "s"), text_msg(Role::User, "list the files"),
                                         text_msg(Role::Assistant, "a"), text_msg(Role::User, "ls -la")};
  const std::vector<ChatMessage> too_big = {sized_msg(Role::User, 20000, 'x')};

  testing::internal::CaptureStdout();
  decide_route(request(config.llm.model, fits), shell, config, RouteCaller::NonStream);  // as requested: silent
  decide_route(request("gpt-4o", fits), debug, config, RouteCaller::NonStream);          // remote: silent
  decide_route(request("gpt-4o", fits), shell, config, RouteCaller::NonStream);
  decide_route(request("gpt-4o", too_big), shell, config, RouteCaller::NonStream);
  decide_route(request("gpt-4o", fits), shell, config, RouteCaller::Stream);
  decide_route(request("gpt-4o", too_big), shell, config, RouteCaller::Stream);
  const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStdout());

  const std::vector<std::string> expected = {
      "Fast routing (non-stream): intent=SHELL conf=0.80 \u2192 local LLM, messages 4/4",
      "Fast routing (non-stream): intent=SHELL conf=0.80 \u2014 all 1 messages exceed local budget, falling back",
      "Fast routing: intent=SHELL conf=0.80 \u2192 local LLM, messages 4/4",
      "Fast routing: intent=SHELL conf=0.80 \u2014 all 1 messages exceed local budget, falling back to remote",
  };
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_NE(lines[i].find(" INFO "), std::string::npos);
    const std::string tail = "korvalin::server: " + expected[i];
    ASSERT_GE(lines[i].size(), tail.size());
    EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail);
  }
}

}  // namespace
}  // namespace korvalin::routing
