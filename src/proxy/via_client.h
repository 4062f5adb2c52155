#pragma once
// The outgoing client as the proxy uses it: every call, to a remote upstream, to the local model
// or as a fallback, goes out naming this instance in `via` (see via.h). Wrapping the one client
// keeps that true of any call a route makes, now or later.

#include <memory>
#include <string>

#include "http_client/client.h"

namespace korvalin::proxy {

// `inner` with `entry` ("1.1 korvalin-…") appended to the via of every request it sends.
std::shared_ptr<http_client::Client> with_via(std::shared_ptr<http_client::Client> inner, std::string entry);

}  // namespace korvalin::proxy
