#include "wire/body_reader.h"

#include <simdjson.h>

namespace korvalin::wire {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// An RFC 9110 token: visible ASCII other than the separators.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) !=
                                      std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

bool is_json_media_type(std::string_view content_type) {
  for (unsigned char c : content_type) {
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return false;  // not readable as visible ASCII
  }
  std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !equals_ignoring_case(type, "application")) return false;
  constexpr std::string_view kSuffix = "+json";
  return equals_ignoring_case(subtype, "json") ||
         (subtype.size() > kSuffix.size() &&
          equals_ignoring_case(subtype.substr(subtype.size() - kSuffix.size()), kSuffix));
}

Result<ChatCompletionRequest, DecodeRefusal> read_json_body(std::optional<std::string_view> content_type,
                                                            std::string& body, bool too_large) {
  if (!content_type || !is_json_media_type(*content_type)) {
    return Err{DecodeRefusal{415, "Expected request with `Content-Type: application/json`"}};
  }
  if (too_large || body.size() > kMaxBodyBytes) {
    return Err{DecodeRefusal{413, "Failed to buffer the request body: length limit exceeded"}};
  }
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  return decode_chat_request(body);
}

DecodeRefusal body_read_failure(std::string_view error) {
  return DecodeRefusal{400, "Failed to buffer the request body: " + std::string(error)};
}

}  // namespace korvalin::wire
