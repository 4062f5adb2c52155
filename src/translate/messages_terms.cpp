/*
 * Maps a chat finish to a Messages stop reason and writes the Messages usage object.
 */
#include "translate/messages_terms.h"

#include "translate/token_estimate.h"
#include "util/number_text.h"

namespace korvalin::translate {

std::string_view stop_reason(Finish finish, bool called_tools) {
  switch (finish) {
    case Finish::StopSequence: return "stop_sequence";
    case Finish::Length: return "max_tokens";
    case Finish::ToolCalls: return "tool_use";
    case Finish::ContentFilter: return "refusal";
    // Stop and Unknown fall through, so the reason then depends on whether tools were called.
    case Finish::Stop:
    case Finish::Unknown: break;
  }
  return called_tools ? "tool_use" : "end_turn";
}

void write_messages_usage(std::string& out, const ChatUsage& usage, std::uint64_t input_estimate,
                          std::uint64_t output_bytes) {
  // Cached tokens are taken from the prompt count, clamped at 0. cache_read_input_tokens appears
  // only when both counts were reported, and a missing completion count is estimated from output
  // bytes.
  std::uint64_t input = input_estimate;
  if (usage.prompt) {
    const std::uint64_t cached = usage.cached.value_or(0);
    input = *usage.prompt > cached ? *usage.prompt - cached : 0;
  }
  out += "{\"input_tokens\":";
  append_number(out, input);
  if (usage.prompt && usage.cached) {
    out += ",\"cache_read_input_tokens\":";
    append_number(out, *usage.cached);
  }
  out += ",\"output_tokens\":";
  append_number(out, usage.completion ? *usage.completion : estimate_output_tokens(output_bytes));
  out.push_back('}');
}

}  // namespace korvalin::translate
