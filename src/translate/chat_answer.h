#pragma once
// What the translators take from a chat completion answer, whole or streamed: the text, the tool
// calls, why the model stopped and the usage the local server reported. Both the Messages and
// the Responses answers are written from this, so they read a chat answer alike.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "util/result.h"

namespace korvalin::translate {

struct ChatToolCall {
  std::string id;         // as the server named it; generated when it named none
  std::string name;
  std::string arguments;  // the JSON text, as the model wrote it
};

// The counts a chat answer reports under `usage`, each absent when not reported.
struct ChatUsage {
  std::optional<std::uint64_t> prompt;      // prompt_tokens, the cached ones included
  std::optional<std::uint64_t> completion;  // completion_tokens
  std::optional<std::uint64_t> cached;      // prompt_tokens_details.cached_tokens

  // A later report in a stream replaces the counts it carries; the rest stay.
  void update(const ChatUsage& later) {
    if (later.prompt) prompt = later.prompt;
    if (later.completion) completion = later.completion;
    if (later.cached) cached = later.cached;
  }
};

// Why the model stopped, in the terms both translated APIs need.
enum class Finish {
  Unknown,        // no finish_reason, or one of no other kind
  Stop,           // "stop": the model ended its turn
  StopSequence,   // "stop" with the stop sequence the server says it met
  Length,         // "length": the token limit
  ToolCalls,      // "tool_calls" (or the older "function_call")
  ContentFilter,  // "content_filter"
};

struct ChatAnswer {
  std::string text;  // message.content (the text parts joined when it is an array)
  std::vector<ChatToolCall> tool_calls;
  Finish finish = Finish::Unknown;
  std::string stop_sequence;  // StopSequence: the sequence met
  ChatUsage usage;
};

// The finish of one choice of a chat answer or chunk: finish_reason, and for "stop" the stop
// sequence where the server names it (vLLM's choice.stop_reason when a string, llama.cpp's
// stopping_word when not empty). Unknown when the choice has no finish_reason.
Finish read_finish(const json::Value& choice, std::string& stop_sequence);

// The usage member of an answer or a chunk; every count absent when it has none.
ChatUsage read_usage(const json::Value& answer);

// The first choice of an answer or chunk (the one of index 0, or the first when none says), or
// null when there is none.
const json::Value* first_choice(const json::Value& answer);

// Reads a whole chat answer. The error names what was wrong, for the client: a body that is not
// JSON, an error object the server answered with, or no message in the first choice.
Result<ChatAnswer, std::string> read_chat_answer(std::string_view body);

}  // namespace korvalin::translate
