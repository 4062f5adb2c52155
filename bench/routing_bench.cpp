// Classification of one user message and budget fitting of a long conversation.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "routing/budget.h"
#include "routing/classifier.h"

namespace {

using korvalin::wire::ChatMessage;
using korvalin::wire::Role;

ChatMessage text_message(Role role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content.v = std::move(text);
  return m;
}

// About 2 KB: a question, a pasted function and a compiler message, as a developer would send.
std::string typical_question() {
  std::string s =
      "Hi! I am working on the request parser of our service and I have a problem I cannot "
      "figure out. When the client sends a body with nested arrays, the parser returns early "
      "and the handler answers with status 422. Here is the function:\n\n"
      "```cpp\n"
      "Result<Node, ParseFailure> parse_node(Cursor& cursor, int depth) {\n"
      "  if (depth > kMaxDepth) return Err{ParseFailure{\"too deep\", cursor.offset()}};\n"
      "  switch (cursor.peek()) {\n"
      "    case '[': return parse_array(cursor, depth + 1);\n"
      "    case '{': return parse_object(cursor, depth + 1);\n"
      "    case '\"': return parse_string(cursor);\n"
      "    default: return parse_scalar(cursor);\n"
      "  }\n"
      "}\n"
      "```\n\n";
  while (s.size() < 1900) {
    s += "The cursor is shared between the calls, and the depth counter goes up by one for each "
         "nested container. Maybe the counter is off by one somewhere. ";
  }
  s += "\nCould you tell me why it stops there, and what I should change?";
  return s;
}

void BM_ClassifyTypical2KB(benchmark::State& state) {
  const std::vector<ChatMessage> messages = {text_message(Role::System, "You are a coding assistant."),
                                             text_message(Role::User, typical_question())};
  for (auto _ : state) benchmark::DoNotOptimize(korvalin::routing::classify_intent(messages));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(messages[1].content.text().size()));
}
BENCHMARK(BM_ClassifyTypical2KB);

// The same size of text with one non-ASCII letter: the full Unicode lower-casing runs first.
void BM_ClassifyNonAscii2KB(benchmark::State& state) {
  std::string text = typical_question();
  text.insert(0, "Gr\xC3\xBC\xC3\x9F" "e! ");
  const std::vector<ChatMessage> messages = {text_message(Role::User, text)};
  for (auto _ : state) benchmark::DoNotOptimize(korvalin::routing::classify_intent(messages));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ClassifyNonAscii2KB);

std::vector<ChatMessage> long_conversation() {
  std::vector<ChatMessage> messages;
  messages.push_back(text_message(Role::System, std::string(400, 's')));
  for (int i = 0; i < 999; ++i) {
    messages.push_back(text_message(i % 2 == 0 ? Role::User : Role::Assistant, std::string(300 + i % 500, 'x')));
  }
  return messages;
}

// Default budget (6144 tokens): the walk stops after a few dozen of the 1,000 messages.
void BM_FitDefaultBudget1000(benchmark::State& state) {
  const std::vector<ChatMessage> messages = long_conversation();
  for (auto _ : state) benchmark::DoNotOptimize(korvalin::routing::fit_to_local_budget(messages, 6144));
}
BENCHMARK(BM_FitDefaultBudget1000);

// A budget that holds everything: all 1,000 messages are copied.
void BM_FitEverything1000(benchmark::State& state) {
  const std::vector<ChatMessage> messages = long_conversation();
  for (auto _ : state) benchmark::DoNotOptimize(korvalin::routing::fit_to_local_budget(messages, 1u << 30));
}
BENCHMARK(BM_FitEverything1000);

}  // namespace
