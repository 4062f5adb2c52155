#pragma once
// A local answer given back whole in the API the client spoke, when its request was translated
// into chat completions for the local server (plan::AnswerTranslation): the chat answer as a
// Messages answer or a Responses object, and a local error in the client's own error shape, so
// that its SDK raises it as it raises its API's errors:
//
//   Messages:  {"type":"error","error":{"type":"invalid_request_error","message":"..."}}, the
//              type Anthropic gives the status (api_error for any it does not name);
//   Responses: {"error":{"message":"...","type":"invalid_request_error","param":null,"code":null}},
//              server_error for a 5xx.
//
// The message is the local server's own (its error.message, else its body, clipped) after
// "local model: ". A chat answer that cannot be read is answered 502 in the same shape.

#include <string_view>

#include "http/http_types.h"
#include "plan/call_plan.h"

namespace korvalin::carry {

// The answer to the client for the local server's whole answer of `status` and `chat_body`.
// `model` names the local model in a log line.
http::Response translated_answer(const plan::AnswerTranslation& translation, int status, std::string_view chat_body,
                                 std::string_view model);

// An error of `status` in the client's API shape, carrying `message` as it is.
http::Response translated_error(const plan::AnswerTranslation& translation, int status, std::string_view message);

// What a local error answer says: its error.message (or message) when it is JSON that has one,
// else its text, clipped; after "local model: ".
std::string local_error_message(int status, std::string_view body);

}  // namespace korvalin::carry
