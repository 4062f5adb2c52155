/*
 * Checks a body's content type and then its size, in a fixed order, before handing it to the chat
 * decoder or the passthrough decoder. Each refusal is a `DecodeRefusal` carrying a status and a
 * text.
 */
#include "wire/body_reader.h"

#include <simdjson.h>

#include "util/ascii.h"

namespace korvalin::wire {

bool is_json_media_type(std::string_view content_type) {
  for (unsigned char c : content_type) {
    // Tabs stay allowed because they are optional whitespace and get trimmed below. Any other
    // control byte, DEL or non-ASCII byte refuses the header.
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return false;  // not readable as visible ASCII
  }
  // Only the part before the first ';' is the media type, so parameters never matter. For example,
  // "Application/Problem+JSON; charset=utf-8" gives type "Application" and subtype "Problem+JSON",
  // which is accepted.
  std::string_view essence = ascii::trim_ows(content_type.substr(0, content_type.find(';')));
  std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!ascii::is_token(type) || !ascii::is_token(subtype) || !ascii::iequals(type, "application")) {
    return false;
  }
  constexpr std::string_view kSuffix = "+json";
  // The size test demands something before the suffix, so a bare "+json" subtype is refused.
  return ascii::iequals(subtype, "json") ||
         (subtype.size() > kSuffix.size() &&
          ascii::iequals(subtype.substr(subtype.size() - kSuffix.size()), kSuffix));
}

namespace {

// The checks before decoding, in order; the body gains the parser's padding.
std::optional<DecodeRefusal> check_json_body(std::optional<std::string_view> content_type, std::string& body,
                                             bool too_large) {
  // A missing header is refused like a wrong one, and before the size check, so an oversized
  // non-JSON body gets 415.
  if (!content_type || !is_json_media_type(*content_type)) {
    return DecodeRefusal{415, "Expected request with `Content-Type: application/json`"};
  }
  if (too_large || body.size() > kMaxBodyBytes) {
    return DecodeRefusal{413, "Failed to buffer the request body: length limit exceeded"};
  }
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  return std::nullopt;
}

}  // namespace

Result<ChatCompletionRequest, DecodeRefusal> read_json_body(std::optional<std::string_view> content_type,
                                                            std::string& body, bool too_large) {
  if (auto refusal = check_json_body(content_type, body, too_large)) return Err{std::move(*refusal)};
  return decode_chat_request(body);
}

Result<PassthroughRequest, DecodeRefusal> read_passthrough_body(std::optional<std::string_view> content_type,
                                                                std::string& body, bool too_large) {
  if (auto refusal = check_json_body(content_type, body, too_large)) return Err{std::move(*refusal)};
  return decode_passthrough_request(body);
}

DecodeRefusal body_read_failure(std::string_view error) {
  return DecodeRefusal{400, "Failed to buffer the request body: " + std::string(error)};
}

}  // namespace korvalin::wire
