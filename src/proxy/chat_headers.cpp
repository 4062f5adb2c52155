/*
 * Reads the client's credential and the bypass flag from the request headers, looking only at the
 * first value of each.
 */
#include "proxy/chat_headers.h"

#include <algorithm>

#include "util/ascii.h"

namespace korvalin::proxy {

namespace {

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Rejects CR, LF, other control bytes, DEL and every byte of 128 or above; an empty value
    // passes.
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
  return value && ascii::iequals(*value, "true");
}

}  // namespace korvalin::proxy
