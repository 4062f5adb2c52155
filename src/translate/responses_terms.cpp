/*
 * Builds the JSON text of a Responses answer by appending to a caller's string. A head made once
 * per response gives the id, model and time that every write of that response reuses. The item
 * writers add no separators, so the caller joins their items with commas and passes the result to
 * write_response as output_items. write_response wraps those items with the status, end reason,
 * error and usage. Usage prefers the server's counts and falls back to byte-based token estimates.
 */
#include "translate/responses_terms.h"

#include <algorithm>
#include <ctime>

#include "translate/ids.h"
#include "translate/json_access.h"
#include "translate/responses_request.h"
#include "translate/token_estimate.h"
#include "util/number_text.h"

namespace korvalin::translate {

ResponseHead new_response_head(std::string model) {
  // The id carries the "resp_" prefix, and created_at is the wall clock in whole seconds at
  // creation.
  return ResponseHead{new_id("resp_"), std::move(model), static_cast<std::int64_t>(std::time(nullptr))};
}

ResponseEnd response_end(Finish finish) {
  if (finish == Finish::Length) return ResponseEnd{"incomplete", "max_output_tokens"};
  if (finish == Finish::ContentFilter) return ResponseEnd{"incomplete", "content_filter"};
  // Any other finish, including a normal stop, gives the default of "completed" with an empty
  // reason, which write_response writes as null incomplete_details.
  return ResponseEnd{};
}

ResponseUsage response_usage(const ChatUsage& usage, std::uint64_t input_estimate, std::uint64_t output_bytes) {
  ResponseUsage out;
  // The server's prompt count wins, and the caller's estimate is used only when the server
  // reported none.
  out.input = usage.prompt.value_or(input_estimate);
  // The cached count is kept only when the server gave a prompt count, and it is capped at input:
  // prompt 100 with cached 150 gives cached 100. Without a prompt count, cached is 0 whatever the
  // server sent.
  out.cached = usage.prompt ? std::min(usage.cached.value_or(0), out.input) : 0;
  // The estimate rounds up per four bytes: 10 bytes give (10+3)/4 = 3 tokens, and 0 bytes give 0.
  out.output = usage.completion ? *usage.completion : estimate_output_tokens(output_bytes);
  return out;
}

void write_response(std::string& out, const ResponseHead& head, std::string_view status,
                    std::string_view incomplete_reason, std::string_view output_items, const ResponseUsage* usage,
                    std::string_view error) {
  out += "{\"id\":";
  json::write_string(head.id, out);
  out += ",\"object\":\"response\",\"created_at\":";
  append_number(out, head.created_at);
  out += ",\"status\":";
  json::write_string(status, out);
  out += ",\"error\":";
  // An empty error writes null, and any non-empty text becomes a server_error object carrying it
  // as the message.
  if (error.empty()) {
    out += "null";
  } else {
    out += "{\"code\":\"server_error\",\"message\":";
    json::write_string(error, out);
    out.push_back('}');
  }
  out += ",\"incomplete_details\":";
  // An empty reason means the response is not incomplete, so the field is null.
  if (incomplete_reason.empty()) {
    out += "null";
  } else {
    out += "{\"reason\":";
    json::write_string(incomplete_reason, out);
    out.push_back('}');
  }
  out += ",\"instructions\":null,\"max_output_tokens\":null,\"model\":";
  json::write_string(head.model, out);
  out += ",\"output\":[";
  out += output_items;
  // These request settings are written as fixed values, not taken from any request.
  out += "],\"parallel_tool_calls\":true,\"previous_response_id\":null,\"reasoning\":{\"effort\":null,"
         "\"summary\":null},\"store\":false,\"temperature\":null,\"text\":{\"format\":{\"type\":\"text\"}},"
         "\"tool_choice\":\"auto\",\"tools\":[],\"top_p\":null,\"truncation\":\"disabled\",\"usage\":";
  // A null pointer writes "usage":null, which is what an in_progress response carries.
  if (usage == nullptr) {
    out += "null";
  } else {
    out += "{\"input_tokens\":";
    append_number(out, usage->input);
    out += ",\"input_tokens_details\":{\"cached_tokens\":";
    append_number(out, usage->cached);
    out += "},\"output_tokens\":";
    append_number(out, usage->output);
    out += ",\"output_tokens_details\":{\"reasoning_tokens\":0},\"total_tokens\":";
    // The total adds only input and output, because cached is a share of input. Reasoning tokens
    // are always written as 0.
    append_number(out, usage->input + usage->output);
    out.push_back('}');
  }
  out += ",\"user\":null,\"metadata\":{}}";
}

void write_output_text_part(std::string& out, std::string_view text) {
  out += "{\"type\":\"output_text\",\"text\":";
  json::write_string(text, out);
  out += ",\"annotations\":[],\"logprobs\":[]}";
}

void write_message_item(std::string& out, std::string_view id, std::string_view status, std::string_view text,
                        bool with_part) {
  out += "{\"id\":";
  json::write_string(id, out);
  out += ",\"type\":\"message\",\"status\":";
  json::write_string(status, out);
  out += ",\"role\":\"assistant\",\"content\":[";
  // Without the part, content is an empty array, which is how a message item looks when it has
  // just been added.
  if (with_part) write_output_text_part(out, text);
  out += "]}";
}

void write_function_call_item(std::string& out, std::string_view id, std::string_view status,
                              std::string_view call_id, std::string_view name, std::string_view arguments) {
  out += "{\"id\":";
  json::write_string(id, out);
  out += ",\"type\":\"function_call\",\"status\":";
  json::write_string(status, out);
  out += ",\"call_id\":";
  json::write_string(call_id, out);
  out += ",\"name\":";
  json::write_string(name, out);
  out += ",\"arguments\":";
  json::write_string(arguments, out);
  out.push_back('}');
}

void write_custom_call_item(std::string& out, std::string_view id, std::string_view status, std::string_view call_id,
                            std::string_view name, std::string_view input) {
  out += "{\"id\":";
  json::write_string(id, out);
  out += ",\"type\":\"custom_tool_call\",\"status\":";
  json::write_string(status, out);
  out += ",\"call_id\":";
  json::write_string(call_id, out);
  out += ",\"name\":";
  json::write_string(name, out);
  out += ",\"input\":";
  json::write_string(input, out);
  out.push_back('}');
}

std::string custom_tool_input(std::string_view arguments) {
  auto parsed = json::parse(arguments);
  if (parsed.ok()) {
    // The value is returned only when the arguments parse as JSON and string_member finds a string
    // under kCustomToolArgument. Plain text, or JSON without that member, is returned unchanged.
    if (const std::string* input = string_member(&*parsed, kCustomToolArgument)) return *input;
  }
  return std::string(arguments);
}

bool is_custom_tool(const std::vector<std::string>& custom_tools, std::string_view name) {
  // This is an exact, case-sensitive match by linear search, and an empty list gives false.
  return std::find(custom_tools.begin(), custom_tools.end(), name) != custom_tools.end();
}

}  // namespace korvalin::translate
