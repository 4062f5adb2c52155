#pragma once
// The words of a Messages answer that the whole answer and the stream share: the stop reason a
// chat finish becomes, and the usage object.

#include <cstdint>
#include <string>
#include <string_view>

#include "translate/chat_answer.h"

namespace korvalin::translate {

// stop -> end_turn, a stop sequence met -> stop_sequence, length -> max_tokens, tool_calls ->
// tool_use, content_filter -> refusal. Some servers finish a turn that called tools with "stop",
// or with nothing: a turn with tool calls ends in tool_use unless it hit a limit.
std::string_view stop_reason(Finish finish, bool called_tools);

// {"input_tokens":..,"output_tokens":..} with cache_read_input_tokens when the server reported
// cached tokens (a Messages input count leaves those out; a chat prompt count holds them). A
// count the server did not report is estimated: the input as `input_estimate`, the output from
// the `output_bytes` the model wrote.
void write_messages_usage(std::string& out, const ChatUsage& usage, std::uint64_t input_estimate,
                          std::uint64_t output_bytes);

}  // namespace korvalin::translate
