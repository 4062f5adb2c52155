#include "proxy/chat_headers.h"

#include <algorithm>

namespace korvalin::proxy {

namespace {

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c <= 126);
  });
}

}  // namespace

std::optional<std::string> client_authorization(const http::Headers& headers) {
  auto value = http::find_header(headers, "authorization");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

bool bypass_requested(const http::Headers& headers) {
  auto value = http::find_header(headers, "x-korvalin-bypass");
  if (!value || value->size() != 4 || !visible_ascii(*value)) return false;
  constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*value)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

}  // namespace korvalin::proxy
