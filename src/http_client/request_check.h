#pragma once
// Checks made on a request before anything is sent: header text goes out raw, so a line break
// in it would start a header of its own.

#include <optional>
#include <string>

#include "http_client/client.h"

namespace korvalin::http_client {

// The reason the headers cannot be sent, if any: a name that is not an HTTP token, or a value
// holding CR, LF or NUL. The reason never quotes a header name or value.
std::optional<std::string> find_header_fault(const Headers& headers);

// The reason the URL cannot be used, if any: it does not parse, or its scheme is not HTTP(S).
std::optional<std::string> find_url_fault(const std::string& url);

}  // namespace korvalin::http_client
