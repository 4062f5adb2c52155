/*
 * Rewrites a local chat completion answer as a Messages answer body, built by appending JSON text
 * directly. The text block comes first, when there is text, followed by one tool_use block per
 * tool call. Arguments that are not a JSON object become {} and are counted in unparsed_inputs.
 * Usage comes from the reported counts, with an input estimate and the output byte count passed
 * along.
 */
#include "translate/messages_answer.h"

#include "translate/chat_answer.h"
#include "translate/ids.h"
#include "translate/messages_terms.h"

namespace korvalin::translate {

namespace {

// Leading and trailing JSON whitespace off.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlank);
  // Whitespace alone gives an empty view.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

Result<MessagesAnswer, std::string> chat_to_messages(std::string_view chat_body, const MessagesAnswerOptions& options) {
  auto read = read_chat_answer(chat_body);
  if (!read.ok()) return Err{std::move(read).error()};
  const ChatAnswer& chat = *read;

  MessagesAnswer answer;
  std::string& out = answer.body;
  out += "{\"id\":";
  json::write_string(new_id("msg_"), out);
  out += ",\"type\":\"message\",\"role\":\"assistant\",\"model\":";
  json::write_string(options.model, out);
  out += ",\"content\":[";
  bool first = true;
  // Text, tool names and arguments are counted in bytes, and the total is handed to
  // write_messages_usage.
  std::uint64_t output_bytes = chat.text.size();
  if (!chat.text.empty()) {
    out += "{\"type\":\"text\",\"text\":";
    json::write_string(chat.text, out);
    out.push_back('}');
    first = false;
  }
  for (const ChatToolCall& call : chat.tool_calls) {
    output_bytes += call.name.size() + call.arguments.size();
    if (!first) out.push_back(',');
    first = false;
    out += "{\"type\":\"tool_use\",\"id\":";
    json::write_string(call.id, out);
    out += ",\"name\":";
    json::write_string(call.name, out);
    out += ",\"input\":";
    // The arguments go as the model wrote them when they are a JSON object.
    const std::string_view arguments = trimmed(call.arguments);
    auto parsed = json::parse(arguments);
    // Only a JSON object is kept, written as its trimmed text. Anything else is replaced by {}.
    // Empty arguments also give {} but are not counted as unparsed, since a call may carry no
    // arguments.
    if (parsed.ok() && parsed->as_object() != nullptr) {
      out += arguments;
    } else {
      if (!arguments.empty()) ++answer.unparsed_inputs;
      out += "{}";
    }
    out.push_back('}');
  }
  out += "],\"stop_reason\":";
  // With no text and no calls, content is the empty array. stop_sequence is a string only for
  // StopSequence.
  json::write_string(stop_reason(chat.finish, !chat.tool_calls.empty()), out);
  out += ",\"stop_sequence\":";
  if (chat.finish == Finish::StopSequence) {
    json::write_string(chat.stop_sequence, out);
  } else {
    out += "null";
  }
  out += ",\"usage\":";
  write_messages_usage(out, chat.usage, options.input_estimate, output_bytes);
  out.push_back('}');
  return answer;
}

}  // namespace korvalin::translate
