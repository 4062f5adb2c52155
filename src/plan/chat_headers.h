#pragma once
// The client headers the routes read: credentials, the bypass flag, a WebSocket upgrade.

#include <optional>
#include <string>
#include <string_view>

#include "http/http_types.h"

namespace korvalin::plan {

// The first value of the header (name in lower case) when every byte is a tab or printable
// ASCII; taken unchanged.
std::optional<std::string> client_header(const http::Headers& headers, std::string_view lower_name);

// The first `authorization` value, as client_header takes it.
std::optional<std::string> client_authorization(const http::Headers& headers);

// True when the first `x-korvalin-bypass` value is exactly "true" in any ASCII letter case.
bool bypass_requested(const http::Headers& headers);

// True when an `Upgrade` header lists "websocket" (any ASCII letter case).
bool websocket_upgrade_requested(const http::Headers& headers);

}  // namespace korvalin::plan
