/*
 * Splits http and https URLs into scheme, user information, host, port and request target, and
 * rebuilds the Host, host:port and absolute forms from those parts. Parsing first rejects any NUL,
 * space or control byte. It then takes the scheme before "://", the authority up to the first '/',
 * '?' or '#', and the user information up to the authority's last '@'. resolve_reference() reuses
 * parse_url for absolute and scheme-relative references and edits a copy of the base target for
 * the rest.
 */
#include "http_client/url.h"

#include <boost/asio/ip/address_v6.hpp>

#include <charconv>

#include "util/ascii.h"

namespace korvalin::http_client {

namespace {

// Letters may appear anywhere, but digits, '+', '-' and '.' only after the first character.
bool is_scheme_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Bytes that never belong in a URL sent on a request line.
bool has_forbidden_byte(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Host and port of an authority without user information.
Result<void, std::string> parse_host_port(std::string_view hostport, Url& url) {
  std::string_view port_text;
  // A bracketed IPv6 literal must parse as an address, and only ":port" may follow the ']', so
  // "[::1]x" fails as a bad port.
  if (hostport.starts_with('[')) {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Err{std::string("invalid URL: bad IPv6 address")};
    const std::string literal(hostport.substr(1, close - 1));
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(literal, ec);
    if (ec) return Err{std::string("invalid URL: bad IPv6 address")};
    url.host = ascii::to_lower(literal);
    url.ipv6 = true;
    const std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Err{std::string("invalid URL: bad port")};
      port_text = rest.substr(1);
    }
  } else {
    // The last colon splits off the port: "a.b:8080" gives host "a.b" and port "8080". With no
    // colon, substr(0, npos) keeps the whole text as the host.
    const std::size_t colon = hostport.rfind(':');
    const std::string_view host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) port_text = hostport.substr(colon + 1);
    for (char c : host) {
      if (c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
          c == '^' || c == '`' || c == '[' || c == ']') {
        return Err{std::string("invalid URL: bad host name")};
      }
    }
    url.host = ascii::to_lower(host);
  }
  if (url.host.empty()) return Err{std::string("invalid URL: no host name")};
  url.port = default_port(url.scheme);
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars must consume the whole port text, so "80x", "0" and "70000" all fail.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return Err{std::string("invalid URL: bad port")};
    }
    url.port = static_cast<std::uint16_t>(value);
    url.explicit_port = true;
  }
  return {};
}

std::string without_fragment(std::string_view text) {
  return std::string(text.substr(0, text.find('#')));
}

}  // namespace

std::string Url::authority() const {
  std::string out = ipv6 ? "[" + host + "]" : host;
  if (port != default_port(scheme)) out += ":" + std::to_string(port);
  return out;
}

std::string Url::host_port() const {
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Url::absolute() const { return scheme + "://" + authority() + target; }

std::string url_scheme(std::string_view text) {
  const std::size_t end = text.find("://");
  if (end == std::string_view::npos || end == 0) return {};
  for (std::size_t i = 0; i < end; ++i) {
    if (!is_scheme_char(text[i], i == 0)) return {};
  }
  return ascii::to_lower(text.substr(0, end));
}

Result<Url, std::string> parse_url(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Err{std::string("invalid URL: embedded NUL")};
  if (has_forbidden_byte(text)) return Err{std::string("invalid URL: Malformed input to a URL function")};
  Url url;
  url.scheme = url_scheme(text);
  if (url.scheme.empty()) return Err{std::string("invalid URL: no scheme")};
  if (url.scheme != "http" && url.scheme != "https") {
    return Err{std::string("invalid URL: unsupported scheme")};
  }
  const std::string_view rest = text.substr(url.scheme.size() + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // The last '@' ends the user information and its first colon starts the password: "u:p@x@host"
  // gives user "u" and password "p@x".
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    url.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
    url.has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  if (auto hp = parse_host_port(authority, url); !hp) return Err{std::move(hp).error()};
  std::string target = authority_end == std::string_view::npos
                           ? std::string()
                           : without_fragment(rest.substr(authority_end));
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  url.target = std::move(target);
  return url;
}

Result<Url, std::string> resolve_reference(const Url& base, std::string_view reference) {
  reference = ascii::trim_space(reference);
  if (!url_scheme(reference).empty()) return parse_url(reference);
  if (reference.starts_with("//")) return parse_url(base.scheme + ":" + std::string(reference));
  if (has_forbidden_byte(reference)) return Err{std::string("invalid URL: Malformed input to a URL function")};
  Url url = base;
  std::string relative = without_fragment(reference);
  if (relative.empty()) return url;
  if (relative.front() == '/') {
    url.target = std::move(relative);
  } else if (relative.front() == '?') {
    // A query-only reference keeps the base path: base "/a/b?x" with "?y" gives "/a/b?y".
    url.target = base.target.substr(0, base.target.find('?')) + relative;
  } else {
    const std::string path = base.target.substr(0, base.target.find('?'));
    // A relative path replaces the last segment of the base path: "/a/b?x" with "c" gives "/a/c".
    // "." and ".." segments stay as written.
    url.target = path.substr(0, path.rfind('/') + 1) + relative;
  }
  return url;
}

std::string percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two bytes after the '%', so a short or non-hex escape such as "%4" or "%zz"
    // is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex(text[i + 1]);
      const int low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace korvalin::http_client
