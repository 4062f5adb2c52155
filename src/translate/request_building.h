#pragma once
// What both request translators share: refusals naming the member at fault, reading the
// sampling members into a chat request, and finishing the call (the body, the stream's usage,
// the estimate).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "translate/chat_call.h"
#include "wire/chat_request.h"
#include "wire/decode_refusal.h"

namespace korvalin::translate {

// The refusal of a body that is JSON but not a request of the API `api` names, e.g.
// "Not a valid Messages request: messages[0].role: expected \"user\" or \"assistant\"".
wire::DecodeRefusal shape_fault(std::string_view api, std::string_view path, std::string_view message);

// A sampling member read into the request: absent and null leave it unset; false when it is of
// another kind (the caller refuses).
bool read_float(const json::Value* value, std::optional<float>& out);
bool read_token_limit(const json::Value* value, std::optional<std::uint32_t>& out);

// A text message for the chat request.
wire::ChatMessage text_message(wire::Role role, std::string text);

// Joins texts with a line end between them.
std::string join_lines(const std::vector<std::string>& texts);

// The body for `request`, streamed with usage when `stream`, and its estimate.
ChatCall finish_call(wire::ChatCompletionRequest& request, bool stream, std::size_t dropped);

}  // namespace korvalin::translate
