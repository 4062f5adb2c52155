/*
 * Parses a listen address into raw address bytes, a port and an optional IPv6 zone index, and
 * renders one back as text. A leading '[' selects the IPv6 form, where the port must follow "]:"
 * directly. Any other text is split at its last colon, so an unbracketed IPv6 literal leaves a
 * host that inet_pton rejects as IPv4. Every failure returns the same syntax message.
 */
#include "http/bind_address.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <charconv>

namespace korvalin::http {

namespace {

constexpr const char* kSyntax = "invalid socket address syntax";

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <class T>
bool parse_decimal(std::string_view s, T& out) {
  // The digit check rejects an empty text and any sign before from_chars runs; from_chars then
  // fails values out of range for T, so port "65536" fails for uint16_t.
  if (!all_digits(s)) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string BindAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  if (!v6) return fmt::format("{}:{}", text, port);
  // A zero scope is left out, and a nonzero one is written as parse_bind_address reads it back:
  // [fe80::1%2]:80.
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", text, scope_id, port);
  return fmt::format("[{}]:{}", text, port);
}

Result<BindAddress, std::string> parse_bind_address(std::string_view text) {
  BindAddress addr;
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // "[::1]" with no port fails here; "[::1]:" passes and then fails on its empty port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Err{std::string(kSyntax)};
    }
    std::string_view inner = text.substr(1, close - 1);
    port = text.substr(close + 2);
    // A numeric zone index may follow the address: [fe80::1%2]:80.
    if (auto pct = inner.find('%'); pct != std::string_view::npos) {
      // The zone must be decimal digits: "%eth0" and an empty zone both fail.
      if (!parse_decimal(inner.substr(pct + 1), addr.scope_id)) return Err{std::string(kSyntax)};
      inner = inner.substr(0, pct);
    }
    host = std::string(inner);
    addr.v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return Err{std::string(kSyntax)};
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  if (!parse_decimal(port, addr.port)) return Err{std::string(kSyntax)};
  // inet_pton accepts only the plain dotted-quad and standard IPv6 forms.
  if (inet_pton(addr.v6 ? AF_INET6 : AF_INET, host.c_str(), addr.bytes.data()) != 1) {
    return Err{std::string(kSyntax)};
  }
  return addr;
}

}  // namespace korvalin::http
