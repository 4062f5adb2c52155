#pragma once
// Response header handling common to both protocols, and the HTTP/1.1 head text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_types.h"

namespace korvalin::http {

// Framing and connection headers that the connection itself decides (content-length,
// transfer-encoding, connection, keep-alive, ...); a handler's value for them is dropped.
bool is_connection_header(std::string_view lower_name);

// "HTTP/1.1 <status> <reason>\r\n", the handler's headers, then content-length (when given) or
// transfer-encoding: chunked, connection: close when closing, and the blank line.
std::string http1_head(const Response& response, std::optional<std::size_t> content_length,
                       bool chunked, bool close);

}  // namespace korvalin::http
