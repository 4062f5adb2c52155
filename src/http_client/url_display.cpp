#include "http_client/url_display.h"

#include <fmt/format.h>

#include "util/ascii.h"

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

// Query parameters whose value is a credential (matched without regard to ASCII case).
bool is_key_parameter(std::string_view name) {
  for (std::string_view key : {"key", "api_key", "api-key", "apikey", "access_token"}) {
    if (ascii::iequals(name, key)) return true;
  }
  return false;
}

// Replaces the value of every credential parameter of the query by "***". The query runs from
// the first '?' to the first '#' after it.
std::string hide_query_keys(std::string url) {
  const std::size_t query = url.find('?');
  if (query == std::string::npos) return url;
  std::size_t query_end = url.find('#', query);
  if (query_end == std::string::npos) query_end = url.size();
  std::string out = url.substr(0, query + 1);
  std::size_t start = query + 1;
  while (start <= query_end) {
    std::size_t end = url.find('&', start);
    if (end == std::string::npos || end > query_end) end = query_end;
    const std::string_view param(url.data() + start, end - start);
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && is_key_parameter(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1));
      out += "***";
    } else {
      out.append(param);
    }
    if (end == query_end) break;
    out.push_back('&');
    start = end + 1;
  }
  out.append(url, query_end);
  return out;
}

}  // namespace

std::string display_url(std::string_view url) {
  const std::string hidden = hide_query_keys(hide_password(url));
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
