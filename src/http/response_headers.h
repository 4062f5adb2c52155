#pragma once
// Response header handling common to HTTP/1.1 and HTTP/2.

#include <string_view>

namespace korvalin::http {

// Framing and connection headers that the connection itself decides (content-length,
// transfer-encoding, connection, keep-alive, ...); a handler's value for them is dropped.
bool is_connection_header(std::string_view lower_name);

// False for a value holding CR, LF or NUL: written out, it would end the header early (response
// splitting on HTTP/1.1, a refused response on HTTP/2). Such a header is dropped, never written.
constexpr bool is_safe_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace korvalin::http
