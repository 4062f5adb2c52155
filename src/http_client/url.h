#pragma once
// An http or https URL taken apart into what a request needs: where to connect, what to send as
// Host and as the request target, and the credentials it may carry. Parsing is strict about what
// could be smuggled into a request line (spaces, control characters) and lenient otherwise.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvalin::http_client {

struct Url {
  std::string scheme;    // "http" or "https"
  std::string user;      // as written (percent-encoded), empty when absent
  std::string password;  // as written (percent-encoded)
  bool has_userinfo = false;
  std::string host;      // lower case, IPv6 literals without brackets
  bool ipv6 = false;
  std::uint16_t port = 0;
  bool explicit_port = false;
  std::string target;    // path and query, "/" when empty, without the fragment

  bool https() const { return scheme == "https"; }
  // host[:port] for the Host header: the port only when it is not the scheme's own.
  std::string authority() const;
  // host:port always (CONNECT requests, pool keys), IPv6 in brackets.
  std::string host_port() const;
  // scheme://authority/target, the absolute form sent to an HTTP proxy (no credentials).
  std::string absolute() const;
  bool same_origin(const Url& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

// Fails with the reason ("invalid URL: …") when `text` is not an http or https URL.
Result<Url, std::string> parse_url(std::string_view text);

// The scheme of an absolute URL (lower case), empty for a relative reference.
std::string url_scheme(std::string_view text);

// A Location value taken relative to `base`: absolute, scheme-relative ("//host/…"),
// absolute-path or relative-path.
Result<Url, std::string> resolve_reference(const Url& base, std::string_view reference);

// %XX sequences decoded; others bytes kept.
std::string percent_decode(std::string_view text);

}  // namespace korvalin::http_client
