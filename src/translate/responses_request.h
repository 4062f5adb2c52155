#pragma once
// A Responses API request (/v1/responses) as a chat completion call for a local server: the
// common local servers have no Responses API, so it is always translated. What maps, and how:
//
//  - instructions, and the text of every system and developer message among the input items, in
//    their order, become one system message at the start (local chat templates take a system
//    message only there);
//  - input as a string is one user message; as items: a message (typed or not) with input_text,
//    output_text and refusal parts as its text (joined by a line end), input_image parts given by
//    URL as image_url parts; function_call and custom_tool_call become tool calls of the
//    assistant message they follow (a custom call's input as the argument "input");
//    function_call_output and custom_tool_call_output become tool messages;
//  - tools of type function become functions (parameters as they are, an empty object schema
//    when absent); custom (free-form) tools become functions of one string argument "input",
//    their format told in its description, and are listed in ChatCall::custom_tools;
//  - tool_choice "auto", "none", "required" as they are, a named function or custom tool as the
//    function; max_output_tokens as max_tokens; temperature, top_p and parallel_tool_calls as
//    they are; a stream asks for the usage at its end;
//  - reasoning items, input_file parts, images by file id, other item kinds and tools of other
//    types (web search, file search, MCP...) are dropped and counted; reasoning, store, include,
//    metadata, text, truncation and other members are accepted and ignored;
//  - previous_response_id and conversation, which refer to state kept between calls, are
//    refused: nothing is kept.

#include <string_view>

#include "translate/chat_call.h"
#include "util/result.h"
#include "wire/decode_refusal.h"

namespace korvalin::translate {

// The argument that carries a custom tool's free-form input.
inline constexpr std::string_view kCustomToolArgument = "input";

// `model` is the name the local server is sent. A body that is not JSON is refused as the chat
// route refuses one; JSON that is not a Responses request, and one that refers to stored state,
// with 400 and a text naming the member at fault.
Result<ChatCall, wire::DecodeRefusal> responses_to_chat(std::string_view body, std::string_view model);

}  // namespace korvalin::translate
