/*
 * Turns the local server's whole chat-completions answer into the client's API. translated_answer
 * sends a non-2xx status to translated_error with the text local_error_message finds in the body.
 * A 2xx body goes through the Messages or Responses converter chosen by translation.api. A body
 * the converter rejects becomes a 502 in the same error shape.
 */
#include "carry/translated_answer.h"

#include "http/status.h"
#include "json/value.h"
#include "log/clip.h"
#include "log/log.h"
#include "translate/json_access.h"
#include "translate/messages_answer.h"
#include "translate/responses_answer.h"
#include "util/utf8.h"

namespace korvalin::carry {

namespace {

// Anthropic's error type for a status.
std::string_view messages_error_type(int status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 503:
    case 529: return "overloaded_error";
    // Statuses without their own case fall by range: 418 gives invalid_request_error, while 500,
    // 502 or any status below 400 gives api_error.
    default: return status >= 400 && status < 500 ? "invalid_request_error" : "api_error";
  }
}

std::string_view responses_error_type(int status) {
  if (status == 429) return "rate_limit_error";
  // Only 429 has its own type; 404 gives invalid_request_error, and 500 or anything else outside
  // 400–499 gives server_error.
  return status >= 400 && status < 500 ? "invalid_request_error" : "server_error";
}

}  // namespace

std::string local_error_message(int status, std::string_view body) {
  std::string message = "local model: ";
  // The message is looked for in order: error.message, then error itself when it is a string, then
  // a top-level message. {"error":"bad key"} gives "local model: bad key". JSON with none of these
  // falls through to the text below.
  if (auto parsed = json::parse(body); parsed.ok()) {
    const json::Value* error = translate::member(*parsed, "error");
    const std::string* text = translate::string_member(error, "message");
    if (text == nullptr && error != nullptr) text = error->as_string();
    if (text == nullptr) text = translate::string_member(&*parsed, "message");
    if (text != nullptr) return message + log::clip(*text);
  }
  // An empty body names only the status; any other body is made valid UTF-8 before clipping.
  if (body.empty()) return message + "status " + http::status_text(status);
  return message + log::clip(utf8_lossy(body));
}

http::Response translated_error(const plan::AnswerTranslation& translation, int status, std::string_view message) {
  std::string body;
  if (translation.api == plan::AnswerApi::Messages) {
    // The body is written as text: the type names are fixed strings, while the message goes
    // through json::write_string, which quotes and escapes it.
    body = R"({"type":"error","error":{"type":")";
    body += messages_error_type(status);
    body += R"(","message":)";
    json::write_string(message, body);
    body += "}}";
  } else {
    body = R"({"error":{"message":)";
    json::write_string(message, body);
    body += R"(,"type":")";
    body += responses_error_type(status);
    body += R"(","param":null,"code":null}})";
  }
  return http::Response::json(status, std::move(body));
}

http::Response translated_answer(const plan::AnswerTranslation& translation, int status, std::string_view chat_body,
                                 std::string_view model) {
  if (status < 200 || status > 299) {
    log::error(log::kServer, "Local LLM answered {} (model={}): {}", http::status_text(status), model,
               log::clip(utf8_lossy(chat_body)));
    return translated_error(translation, status, local_error_message(status, chat_body));
  }
  if (translation.api == plan::AnswerApi::Messages) {
    auto answer = translate::chat_to_messages(chat_body, {translation.model, translation.input_estimate});
    if (answer) {
      // Tool calls whose arguments are not objects are only counted and warned about; the
      // converted answer still goes back.
      if (answer.value().unparsed_inputs > 0) {
        log::warn(log::kServer, "Local LLM wrote {} tool call(s) whose arguments are no JSON object (model={})",
                  answer.value().unparsed_inputs, model);
      }
      return http::Response::json(status, std::move(answer.value().body));
    }
    log::error(log::kServer, "Local LLM answer unreadable (model={}): {}", model, answer.error());
    // This is a 502 even though the local server answered 2xx, because the client would get
    // nothing it can read.
    return translated_error(translation, 502, "the local model's answer could not be read: " + answer.error());
  }
  auto response = translate::chat_to_response(
      chat_body, {translation.model, translation.custom_tools, translation.input_estimate});
  if (response) return http::Response::json(status, std::move(response.value()));
  log::error(log::kServer, "Local LLM answer unreadable (model={}): {}", model, response.error());
  return translated_error(translation, 502, "the local model's answer could not be read: " + response.error());
}

}  // namespace korvalin::carry
