#pragma once
// The two client headers the chat route reads: the credential and the bypass flag.

#include <optional>
#include <string>

#include "http/http_types.h"

namespace korvalin::proxy {

// The first `authorization` value when every byte is a tab or printable ASCII; taken unchanged.
std::optional<std::string> client_authorization(const http::Headers& headers);

// True when the first `x-korvalin-bypass` value is exactly "true" in any ASCII letter case.
bool bypass_requested(const http::Headers& headers);

}  // namespace korvalin::proxy
