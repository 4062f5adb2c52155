#pragma once
// The JSON body reader of the chat route and of the routes that forward bodies as they came:
// checks the content type and the size, then decodes. Every refusal is a plain-text answer with
// its status.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/body_limit.h"
#include "wire/chat_request.h"
#include "wire/passthrough_request.h"

namespace korvalin::wire {

// Longest body the reader accepts; the server stops buffering past it and sets `too_large`.
using korvalin::kMaxBodyBytes;

// True for application/json and application/<anything>+json, with any parameters; type and
// subtype compared ignoring ASCII case.
bool is_json_media_type(std::string_view content_type);

// In order: 415 for a missing or non-JSON content type, 413 for a body over the limit, then
// 400 or 422 from decoding. The body gains simdjson's padding in place (reserve it beforehand to
// avoid a reallocation).
Result<ChatCompletionRequest, DecodeRefusal> read_json_body(std::optional<std::string_view> content_type,
                                                            std::string& body, bool too_large);

// The same checks in the same order for a body forwarded as it came; only what
// decode_passthrough_request reads is decoded.
Result<PassthroughRequest, DecodeRefusal> read_passthrough_body(std::optional<std::string_view> content_type,
                                                                std::string& body, bool too_large);

// 400 for a body that could not be received, with the transport's error text.
DecodeRefusal body_read_failure(std::string_view error);

}  // namespace korvalin::wire
