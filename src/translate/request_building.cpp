/*
 * Helpers the request readers share. ReaderFault records the path and message of a fault and turns
 * them into a refusal. read_float, read_token_limit and read_stream treat absent or null as "leave
 * unset" and reject wrong kinds. finish_call turns a filled request into a ChatCall holding the
 * encoded body and an input estimate.
 */
#include "translate/request_building.h"

#include <cmath>

#include "translate/json_access.h"
#include "translate/token_estimate.h"

namespace korvalin::translate {

// For example, api "Messages", path "messages[0].role" and a message give "Not a valid Messages
// request: messages[0].role: " followed by the message; an empty path leaves out the path and its
// colon. The status is always 400.
wire::DecodeRefusal shape_fault(std::string_view api, std::string_view path, std::string_view message) {
  std::string text = "Not a valid ";
  text += api;
  text += " request: ";
  if (!path.empty()) {
    text += path;
    text += ": ";
  }
  text += message;
  return wire::DecodeRefusal{400, std::move(text)};
}

// Infinite or NaN numbers are refused; accepted values are narrowed to float.
bool read_float(const json::Value* value, std::optional<float>& out) {
  if (value == nullptr || value->is_null()) return true;
  const std::optional<double> number = number_of(value);
  if (!number || !std::isfinite(*number)) return false;
  out = static_cast<float>(*number);
  return true;
}

// Counts above UINT32_MAX are refused rather than truncated.
bool read_token_limit(const json::Value* value, std::optional<std::uint32_t>& out) {
  if (value == nullptr || value->is_null()) return true;
  const std::optional<std::uint64_t> count = count_of(value);
  if (!count || *count > UINT32_MAX) return false;
  out = static_cast<std::uint32_t>(*count);
  return true;
}

wire::ChatMessage text_message(wire::Role role, std::string text) {
  wire::ChatMessage message;
  message.role = role;
  message.content.v = std::move(text);
  return message;
}

// {"a","b"} gives "a\nb", one text gives itself, and an empty vector gives "".
std::string join_lines(const std::vector<std::string>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += texts[i];
  }
  return joined;
}

namespace {

// A vision model reads an image as a fixed number of tokens whatever the size of its file, so an
// image counts as this many, not as the bytes of its (often base64) URL.
constexpr std::uint64_t kImageTokens = 768;

// Image URL bytes are taken out of the body before estimating, and 768 tokens are added for each
// image. For example, a 10,000-byte body holding one 8,000-byte URL is estimated from its first
// 2,000 bytes, plus 768.
std::uint64_t estimate_request(const wire::ChatCompletionRequest& request, std::string_view body) {
  std::uint64_t image_bytes = 0;
  std::uint64_t images = 0;
  for (const wire::ChatMessage& message : request.messages) {
    if (!message.content.is_parts()) continue;
    for (const wire::ContentPart& part : message.content.parts()) {
      if (part.type != wire::ContentPart::Type::ImageUrl) continue;
      image_bytes += part.image_url.url.size();
      ++images;
    }
  }
  return estimate_tokens(body.substr(0, body.size() - image_bytes)) + images * kImageTokens;
}

}  // namespace

ChatCall finish_call(wire::ChatCompletionRequest& request, bool stream, std::size_t dropped) {
  // include_usage asks the server to report usage at the end of the stream, which the Messages
  // usage needs.
  if (stream) {
    request.stream = true;
    request.stream_options = wire::StreamOptions{.include_usage = true};
  }
  ChatCall call;
  call.body = wire::encode_chat_request(request);
  call.stream = stream;
  call.dropped = dropped;
  // Estimated from the encoded body, so it covers exactly what the server is sent.
  call.input_estimate = estimate_request(request, call.body);
  return call;
}

// ("messages", 2) gives "messages[2]".
std::string index_path(std::string_view base, std::size_t i) {
  return std::string(base) + "[" + std::to_string(i) + "]";
}

// Always returns false, so readers can return it directly; a later call overwrites the earlier
// path and message.
bool ReaderFault::fail(std::string path, std::string message) {
  path_ = std::move(path);
  message_ = std::move(message);
  return false;
}

bool ReaderFault::wrong_kind(std::string path, const json::Value& value, std::string_view expected) {
  return fail(std::move(path), "expected " + std::string(expected) + ", found " + std::string(kind_name(value)));
}

// Only a JSON boolean is accepted; absent or null leaves `stream` as it was.
bool ReaderFault::read_stream(const json::Value& body, bool& stream) {
  const json::Value* s = member(body, "stream");
  if (s == nullptr || s->is_null()) return true;
  const bool* flag = std::get_if<bool>(&s->v);
  if (flag == nullptr) return wrong_kind("stream", *s, "a boolean");
  stream = *flag;
  return true;
}

}  // namespace korvalin::translate
