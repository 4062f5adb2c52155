/*
 * Checks a request's URL and headers before it is sent, returning a reason on the first fault
 * found.
 */
#include "http_client/request_check.h"

#include "http_client/url.h"
#include "util/ascii.h"

namespace korvalin::http_client {

std::optional<std::string> find_header_fault(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    // The loop stops at the first bad header; later ones are not checked.
    if (!ascii::is_token(name)) return "invalid HTTP header name";
    if (!ascii::is_safe_field_value(value)) return "failed to parse header value";
  }
  return std::nullopt;
}

std::optional<std::string> find_url_fault(const std::string& url) {
  auto parsed = parse_url(url);
  // The parser's own message becomes the reason unchanged.
  if (!parsed) return std::move(parsed).error();
  return std::nullopt;
}

}  // namespace korvalin::http_client
