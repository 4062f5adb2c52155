/*
 * Tests StreamReader, which is fed an event stream of one dialect chunk by chunk and returns from
 * each feed an optional Usage holding what that chunk added. Chat streams are read line by line,
 * so a JSON text spread over two data lines adds nothing for chat. Completions and Embeddings join
 * an event's data lines into one text. Messages and Responses report running totals, and the
 * reader returns only their growth over the highest value seen so far.
 */
#include "usage/stream_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "usage_print.h"

namespace korvalin::usage {
namespace {

using Added = std::optional<Usage>;

// One reader for all chunks, so totals carry over between chunks, and one result per chunk, lined
// up with the expected list.
std::vector<Added> feed_each(Dialect dialect, const std::vector<std::string>& chunks) {
  StreamReader reader(dialect);
  std::vector<Added> added;
  for (const std::string& chunk : chunks) added.push_back(reader.feed(chunk));
  return added;
}

std::string data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

std::string event(std::string_view name, std::string_view json) {
  return "event: " + std::string(name) + "\n" + data(json);
}

std::string messages_delta(int output) {
  // A message_delta event carrying a running output count.
  return event("message_delta", R"({"type":"message_delta","usage":{"output_tokens":)" + std::to_string(output) + "}}");
}

// What each chunk adds: a chat stream's usage lines summed per chunk, the running totals of the
// other dialects' streams by their growth; nothing for a chunk that adds nothing.
TEST(StreamReader, EachChunkAddsWhatItReported) {
  using D = Dialect;
  const Added nothing;
  const std::string chat_usage = data(R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":7}})");
  const std::string content = data(R"({"choices":[{"delta":{"content":"usage"}}]})");
  // One JSON text over two data lines of an event: an event stream reads it, a chat stream's
  // line scanner does not.
  const std::string split_text = "data: {\"usage\":{\"prompt_tokens\":5,\ndata: \"completion_tokens\":7}}\n\n";
  const std::string completed = event(
      "response.completed",
      R"({"type":"response.completed","response":{"usage":{"input_tokens":12,"input_tokens_details":{"cached_tokens":8},)"
      R"("output_tokens":34,"output_tokens_details":{"reasoning_tokens":20}}}})");
  struct Case {
    const char* name;
    D dialect;
    std::vector<std::string> chunks;
    std::vector<Added> expected;
  };
  // Worked numbers: two chat usage lines in one chunk sum to 24 and 14. message_start's output of
  // 1 is not taken, so the first delta of 3 adds 3, 15 adds 12, and a repeated 15 adds nothing.
  // After 10 and then 4, a count of 12 adds only 2, measured from the highest value, 10. A cache
  // count of 9 grows while output stays at 5, so the chunk adds 9 to cache write alone.
  const Case cases[] = {
      {"chat lines of one chunk summed", D::Chat, {content, chat_usage + content + chat_usage, content},
       {nothing, Usage{24, 14, 0, 0, 0}, nothing}},
      {"chat details", D::Chat,
       {data(R"({"usage":{"prompt_tokens":1200,"completion_tokens":80,"prompt_tokens_details":{"cached_tokens":1024},)"
             R"("completion_tokens_details":{"reasoning_tokens":64}}})")},
       {Usage{1200, 80, 1024, 0, 64}}},
      {"chat line cut between chunks", D::Chat, {chat_usage.substr(0, 30), chat_usage.substr(30)},
       {nothing, Usage{12, 7, 0, 0, 0}}},
      {"chat does not join data lines", D::Chat, {split_text}, {nothing}},
      {"completions joins them", D::Completions, {split_text}, {Usage{5, 7, 0, 0, 0}}},
      {"completions lines add", D::Completions, {split_text, chat_usage}, {Usage{5, 7, 0, 0, 0}, Usage{12, 7, 0, 0, 0}}},
      {"embeddings read as completions", D::Embeddings, {split_text}, {Usage{5, 7, 0, 0, 0}}},
      {"responses completed, cut between chunks", D::Responses,
       {completed.substr(0, completed.size() / 2), completed.substr(completed.size() / 2)},
       {nothing, Usage{12, 34, 8, 0, 20}}},
      {"messages running counts grow", D::Messages,
       {event("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":25,)"
                               R"("cache_read_input_tokens":100,"output_tokens":1}}})"),
        messages_delta(3), messages_delta(15), messages_delta(15)},
       {Usage{25, 0, 100, 0, 0}, Usage{0, 3, 0, 0, 0}, Usage{0, 12, 0, 0, 0}, nothing}},
      {"a count that goes down adds nothing, and later growth counts from the highest", D::Messages,
       {messages_delta(10), messages_delta(4), messages_delta(12)},
       {Usage{0, 10, 0, 0, 0}, nothing, Usage{0, 2, 0, 0, 0}}},
      {"a cache count growing alone", D::Messages,
       {event("message_delta", R"({"type":"message_delta","usage":{"output_tokens":5}})"),
        event("message_delta", R"({"type":"message_delta","usage":{"output_tokens":5,"cache_creation_input_tokens":9}})")},
       {Usage{0, 5, 0, 0, 0}, Usage{0, 0, 0, 9, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feed_each(c.dialect, c.chunks), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace korvalin::usage
