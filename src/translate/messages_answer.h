#pragma once
// A whole chat completion answer from the local server as the Messages answer the client asked
// for: the text as one text block, each tool call as a tool_use block with its parsed input, the
// finish as the stop reason (messages_terms.h), usage as input and output tokens, a new "msg_" id
// and the model the client named.
//
// Tool call arguments that are not a JSON object (text that is no JSON at all, or JSON of
// another kind) cannot be a tool_use input: the input is then {}, so that the client's own check
// of the input refuses the call and tells the model, and the call is counted in
// MessagesAnswer::unparsed_inputs for the caller's log line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvalin::translate {

struct MessagesAnswerOptions {
  std::string model;                 // the model the client named
  std::uint64_t input_estimate = 1;  // the input count when the server reports none
};

struct MessagesAnswer {
  std::string body;                  // the Messages JSON answer
  std::size_t unparsed_inputs = 0;   // tool calls whose arguments were no JSON object
};

// The error says what was wrong with the chat answer (read_chat_answer): the caller answers 502.
Result<MessagesAnswer, std::string> chat_to_messages(std::string_view chat_body, const MessagesAnswerOptions& options);

}  // namespace korvalin::translate
