#pragma once
// The parts of a Responses answer that the whole answer and the stream share: the response
// object, its output items and its usage, written as the official SDKs read them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "translate/chat_answer.h"

namespace korvalin::translate {

// What names a response across its events.
struct ResponseHead {
  std::string id;           // "resp_..."
  std::string model;        // as the client named it
  std::int64_t created_at;  // seconds since the epoch
};

ResponseHead new_response_head(std::string model);

// How the response ended: "completed", or "incomplete" for a token limit (the reason
// "max_output_tokens") or a content filter (the reason "content_filter").
struct ResponseEnd {
  std::string_view status = "completed";
  std::string_view incomplete_reason;  // empty unless incomplete
};
ResponseEnd response_end(Finish finish);

// The counts of a response's usage: the server's, or estimates where it reported none.
struct ResponseUsage {
  std::uint64_t input = 0;
  std::uint64_t cached = 0;
  std::uint64_t output = 0;
};
ResponseUsage response_usage(const ChatUsage& usage, std::uint64_t input_estimate, std::uint64_t output_bytes);

// The response object. `status` "in_progress" (with no end and no usage), "completed",
// "incomplete" or "failed" (`error` then set: {"code":"server_error","message":..}).
// `output_items` is the JSON text of the items, comma-separated, without brackets.
void write_response(std::string& out, const ResponseHead& head, std::string_view status,
                    std::string_view incomplete_reason, std::string_view output_items, const ResponseUsage* usage,
                    std::string_view error = {});

// The output items, as they stand when done (status "completed") or just added ("in_progress",
// with their text, arguments or input empty).
void write_message_item(std::string& out, std::string_view id, std::string_view status, std::string_view text,
                        bool with_part);
void write_output_text_part(std::string& out, std::string_view text);
void write_function_call_item(std::string& out, std::string_view id, std::string_view status,
                              std::string_view call_id, std::string_view name, std::string_view arguments);
void write_custom_call_item(std::string& out, std::string_view id, std::string_view status, std::string_view call_id,
                            std::string_view name, std::string_view input);

// A custom tool's free-form input from the arguments the model gave its function: the string
// "input" of a JSON object, or the arguments' text itself when they are not such an object.
std::string custom_tool_input(std::string_view arguments);

bool is_custom_tool(const std::vector<std::string>& custom_tools, std::string_view name);

}  // namespace korvalin::translate
