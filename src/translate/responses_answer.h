#pragma once
// A whole chat completion answer from the local server as the Responses object the client asked
// for: the text as one message item with one output_text part, each tool call as a
// function_call item (its arguments as the model wrote them, "{}" for none) or, for a custom
// tool, a custom_tool_call item with its free-form input; a token limit makes the response
// "incomplete" (reason max_output_tokens); usage with its totals. The response is named
// "resp_...", its items "msg_...", "fc_..." and "ctc_...", each call keeping the chat call's id
// as its call_id.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace korvalin::translate {

struct ResponsesAnswerOptions {
  std::string model;                      // the model the client named
  std::vector<std::string> custom_tools;  // ChatCall::custom_tools of the request
  std::uint64_t input_estimate = 1;       // the input count when the server reports none
};

// The error says what was wrong with the chat answer (read_chat_answer): the caller answers 502.
Result<std::string, std::string> chat_to_response(std::string_view chat_body, const ResponsesAnswerOptions& options);

}  // namespace korvalin::translate
