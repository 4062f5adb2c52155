#pragma once
// A Messages API request (Anthropic's /v1/messages, or its count_tokens) as a chat completion
// call for a local server that speaks chat completions only. What maps, and how:
//
//  - system, a string or text blocks, becomes the first message, a system message (text blocks
//    joined by a line end);
//  - a message's text blocks are joined by a line end into string content; with an image among
//    them the content is an array of text and image_url parts, an image given as base64 data
//    becoming a data: URL;
//  - tool_use blocks become the assistant message's tool_calls (input written as the arguments'
//    JSON text), beside its text (content null when it has none);
//  - tool_result blocks become tool messages, in their order and before the rest of their turn
//    (chat wants tool messages right after the call), their text blocks joined by a line end and
//    the text of an error result starting "Error: "; images a result holds go to the user message
//    that follows;
//  - tools become functions (input_schema as the parameters); tool_choice auto, any, tool and
//    none become "auto", "required", the named function and "none"; disable_parallel_tool_use
//    becomes parallel_tool_calls false;
//  - max_tokens, temperature, top_p and top_k pass as they are, stop_sequences as stop; a stream
//    asks for the usage at its end (stream_options.include_usage);
//  - thinking, redacted_thinking and any other block, a server tool (one without input_schema)
//    and an image of another source are dropped and counted; metadata, cache_control,
//    service_tier and other members are ignored.

#include <string_view>

#include "translate/chat_call.h"
#include "util/result.h"
#include "wire/decode_refusal.h"

namespace korvalin::translate {

// `model` is the name the local server is sent. A body that is not JSON is refused as the chat
// route refuses one (400, wire::syntax_refusal); JSON that is not a Messages request with 400 and
// a text naming the member at fault.
Result<ChatCall, wire::DecodeRefusal> messages_to_chat(std::string_view body, std::string_view model);

}  // namespace korvalin::translate
