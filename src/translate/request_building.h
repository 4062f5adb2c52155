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

// "messages[3]".
std::string index_path(std::string_view base, std::size_t i);

// What a request reader keeps of the first thing it refused: the member's path and why. Each
// reader's steps return false once one has failed.
class ReaderFault {
 public:
  explicit ReaderFault(std::string_view api) : api_(api) {}

  wire::DecodeRefusal refusal() const { return shape_fault(api_, path_, message_); }

 protected:
  bool fail(std::string path, std::string message);
  bool wrong_kind(std::string path, const json::Value& value, std::string_view expected);
  // `stream`: absent and null read as false.
  bool read_stream(const json::Value& body, bool& stream);

 private:
  std::string_view api_;
  std::string path_;
  std::string message_;
};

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
