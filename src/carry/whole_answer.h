#pragma once
// A whole answer on its way back: the share of the memory ceiling its body counts against goes
// with it until the transport has sent it, and a body that could not be held whole is answered
// for what went wrong: 503 when it would have passed the ceiling whole answers share (nothing is
// wrong with the upstream, korvalin has no room now), else 502.

#include <cstddef>
#include <string_view>

#include "http/http_types.h"
#include "http_client/client.h"
#include "util/memory_ceiling.h"

namespace korvalin::carry {

// `response` keeps `share` until it has been sent or dropped.
void keep_until_sent(http::Response& response, MemoryCeiling::Share share);

// The error answer to a whole body that failed after its head: `prefix` (e.g. "Failed to read
// upstream response: ") and the failure for a 502; a 503 naming `ceiling_bytes` when the body
// would have passed the ceiling.
http::Response whole_body_failure(const http_client::ClientError& error, std::string_view prefix,
                                  std::size_t ceiling_bytes);

// The ceiling `ceiling` sets, or the built-in one where none is kept.
std::size_t ceiling_bytes(const std::shared_ptr<MemoryCeiling>& ceiling);

}  // namespace korvalin::carry
