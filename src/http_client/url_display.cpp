#include "http_client/url_display.h"

#include <fmt/format.h>

namespace korvalin::http_client {

namespace {

// Replaces "user:password@" by "user:***@" in the authority, which ends at the first '/', '?'
// or '#' after "://"; the last '@' of the authority ends the user information.
std::string hide_password(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::string_view auth = url.substr(authority, authority_end - authority);
  const std::size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority + colon + 1));
  out += "***";
  out += url.substr(authority + at);
  return out;
}

}  // namespace

std::string display_url(std::string_view url) {
  const std::string hidden = hide_password(url);
  std::string out;
  out.reserve(hidden.size());
  for (unsigned char c : hidden) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace korvalin::http_client
