/*
 * Reads credentials, the bypass flag and WebSocket upgrades from the client's request headers.
 */
#include "plan/chat_headers.h"

#include <algorithm>

#include "util/ascii.h"
#include "util/comma_list.h"

namespace korvalin::plan {

namespace {

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // The cast to unsigned char makes bytes from 0x80 up compare above 126, so they, DEL and every
    // control byte but tab are rejected.
    return c == '\t' || (c >= 32 && c <= 126);
  });
}

}  // namespace

std::optional<std::string> client_header(const http::Headers& headers, std::string_view lower_name) {
  auto value = http::find_header(headers, lower_name);
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string> client_authorization(const http::Headers& headers) {
  return client_header(headers, "authorization");
}

bool bypass_requested(const http::Headers& headers) {
  auto value = http::find_header(headers, "x-korvalin-bypass");
  // The whole value must match, so "true " or "yes" is no bypass.
  return value && ascii::iequals(*value, "true");
}

bool websocket_upgrade_requested(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    // Every header with this exact lower-case name is checked, not just the first.
    if (name != "upgrade") continue;
    // A list of protocols, e.g. "websocket" or "h2c, websocket".
    if (ascii::any_list_member(value, [](std::string_view member) { return ascii::iequals(member, "websocket"); })) {
      return true;
    }
  }
  return false;
}

}  // namespace korvalin::plan
