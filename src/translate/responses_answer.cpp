/*
 * Turns a whole chat answer into a Responses object. read_chat_answer parses the body, and the
 * text and tool calls become comma-joined item JSON. response_end then sets the status,
 * response_usage sets the usage, and write_response wraps them around the items.
 */
#include "translate/responses_answer.h"

#include "translate/chat_answer.h"
#include "translate/ids.h"
#include "translate/responses_terms.h"

namespace korvalin::translate {

Result<std::string, std::string> chat_to_response(std::string_view chat_body, const ResponsesAnswerOptions& options) {
  auto read = read_chat_answer(chat_body);
  if (!read.ok()) return Err{std::move(read).error()};
  const ChatAnswer& chat = *read;

  std::string items;
  // output_bytes adds up the text and each call's name and arguments. It is passed to
  // response_usage together with the input estimate.
  std::uint64_t output_bytes = chat.text.size();
  if (!chat.text.empty()) write_message_item(items, new_id("msg_"), "completed", chat.text, true);
  for (const ChatToolCall& call : chat.tool_calls) {
    output_bytes += call.name.size() + call.arguments.size();
    // The comma goes before every item after the first, whether the item before it was the message
    // or an earlier call.
    if (!items.empty()) items.push_back(',');
    if (is_custom_tool(options.custom_tools, call.name)) {
      write_custom_call_item(items, new_id("ctc_"), "completed", call.id, call.name,
                             custom_tool_input(call.arguments));
    } else {
      write_function_call_item(items, new_id("fc_"), "completed", call.id, call.name,
                               call.arguments.empty() ? "{}" : call.arguments);
    }
  }
  const ResponseEnd end = response_end(chat.finish);
  const ResponseUsage usage = response_usage(chat.usage, options.input_estimate, output_bytes);
  std::string out;
  write_response(out, new_response_head(options.model), end.status, end.incomplete_reason, items, &usage);
  return out;
}

}  // namespace korvalin::translate
