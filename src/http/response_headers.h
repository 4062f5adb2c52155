#pragma once
// Response header handling common to HTTP/1.1 and HTTP/2.

#include <string_view>

namespace korvalin::http {

// Framing and connection headers that the connection itself decides (content-length,
// transfer-encoding, connection, keep-alive, ...); a handler's value for them is dropped.
bool is_connection_header(std::string_view lower_name);

}  // namespace korvalin::http
