/*
 * Reads a local server's chat completion answer into a ChatAnswer. first_choice picks the choice,
 * read_finish maps its finish_reason, and read_usage takes the counts. read_chat_answer joins them
 * for a whole answer and turns each failure into a message for the client. The stream reader uses
 * the same three helpers per chunk, so whole and streamed answers are read alike. Every lookup
 * goes through the null-tolerant accessors, so a missing member yields an empty or absent value
 * rather than an error.
 */
#include "translate/chat_answer.h"

#include "translate/ids.h"
#include "translate/json_access.h"

namespace korvalin::translate {

namespace {

// The text of a content member: a string, or the text of an array of parts.
std::string content_text(const json::Value* content) {
  // Parts are joined with no separator, and parts without a string "text" are skipped. A content
  // that is neither a string nor an array gives "".
  if (content == nullptr) return {};
  if (const std::string* text = content->as_string()) return *text;
  std::string joined;
  if (const json::Array* parts = content->as_array()) {
    for (const json::Value& part : *parts) {
      if (const std::string* text = string_member(&part, "text")) joined += *text;
    }
  }
  return joined;
}

}  // namespace

Finish read_finish(const json::Value& choice, std::string& stop_sequence) {
  const std::string* reason = string_member(&choice, "finish_reason");
  if (reason == nullptr) return Finish::Unknown;
  if (*reason == "stop") {
    // stop_reason is tried before stopping_word, and only a non-empty string counts. A numeric
    // stop_reason is no string, so it leaves plain Stop. stop_sequence is written only when
    // StopSequence is returned.
    for (std::string_view key : {"stop_reason", "stopping_word"}) {
      const std::string* met = string_member(&choice, key);
      if (met != nullptr && !met->empty()) {
        stop_sequence = *met;
        return Finish::StopSequence;
      }
    }
    return Finish::Stop;
  }
  if (*reason == "length") return Finish::Length;
  if (*reason == "tool_calls" || *reason == "function_call") return Finish::ToolCalls;
  if (*reason == "content_filter") return Finish::ContentFilter;
  return Finish::Unknown;
}

ChatUsage read_usage(const json::Value& answer) {
  ChatUsage usage;
  const json::Value* u = member(answer, "usage");
  usage.prompt = count_of(member(u, "prompt_tokens"));
  usage.completion = count_of(member(u, "completion_tokens"));
  usage.cached = count_of(member(member(u, "prompt_tokens_details"), "cached_tokens"));
  return usage;
}

const json::Value* first_choice(const json::Value& answer) {
  const json::Value* choices = member(answer, "choices");
  const json::Array* list = choices == nullptr ? nullptr : choices->as_array();
  if (list == nullptr || list->empty()) return nullptr;
  // The choice whose index is exactly 0 wins. An index that is absent, negative or not an integer
  // gives no count, never equals 0, and falls back to the first element.
  for (const json::Value& choice : *list) {
    const std::optional<std::uint64_t> index = count_of(member(choice, "index"));
    if (index == 0u) return &choice;
  }
  return &list->front();
}

Result<ChatAnswer, std::string> read_chat_answer(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed.ok()) return Err{std::string("the local server's answer is not JSON: ") + parsed.error()};
  const json::Value& answer = *parsed;
  // A JSON null "error" is not treated as an error. The message is taken from error.message, or
  // from the error itself when it is a string, and is otherwise left off.
  if (const json::Value* error = member(answer, "error"); error != nullptr && !error->is_null()) {
    const std::string* message = string_member(error, "message");
    if (message == nullptr) message = error->as_string();
    return Err{std::string("the local server answered with an error") + (message ? ": " + *message : "")};
  }
  const json::Value* choice = first_choice(answer);
  // choice is null when there are no choices. member then gives null and the answer is refused
  // here, so *choice further down is never null.
  const json::Value* message = member(choice, "message");
  if (message == nullptr || message->as_object() == nullptr) {
    return Err{std::string("the local server's answer has no message")};
  }
  ChatAnswer out;
  out.text = content_text(member(*message, "content"));
  if (const json::Value* calls = member(*message, "tool_calls"); calls != nullptr && calls->as_array()) {
    for (const json::Value& call : *calls->as_array()) {
      ChatToolCall& c = out.tool_calls.emplace_back();
      const std::string* id = string_member(&call, "id");
      // An empty or absent id gets a fresh "call_" id, so every call carries a usable id.
      c.id = id != nullptr && !id->empty() ? *id : new_id("call_");
      const json::Value* function = member(call, "function");
      if (const std::string* name = string_member(function, "name")) c.name = *name;
      const json::Value* arguments = member(function, "arguments");
      // Absent or null arguments leave the text empty. Any other non-string value is written back
      // out as JSON text.
      if (arguments != nullptr && arguments->as_string()) {
        c.arguments = *arguments->as_string();
      } else if (arguments != nullptr && !arguments->is_null()) {
        c.arguments = json::to_string(*arguments);  // a server that sent the object itself
      }
    }
  }
  out.finish = read_finish(*choice, out.stop_sequence);
  out.usage = read_usage(answer);
  return out;
}

}  // namespace korvalin::translate
