#pragma once
// The listen address from server.bind: a literal IPv4 address and port, or a bracketed IPv6
// address and port. Host names are not resolved.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvalin::http {

struct BindAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};  // network order; the first 4 for IPv4
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only

  // The standard text form: 127.0.0.1:8080, [::1]:8080.
  std::string to_string() const;
};

// Fails with the parser's message, "invalid socket address syntax".
Result<BindAddress, std::string> parse_bind_address(std::string_view text);

}  // namespace korvalin::http
