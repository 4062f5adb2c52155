#pragma once
// A URL korvalin calls that leads to korvalin itself: server.upstream_url set to its own /v1 (an
// easy slip when copying the address tools are given), an upstream entry or llm.endpoint on its
// own port. Every request would then send another to itself. The via check stops such a loop at
// the first round; this refuses the configuration before it serves anything.

#include "config/config.h"
#include "config/config_error.h"
#include "http/bind_address.h"
#include "http_client/url.h"
#include "util/result.h"

namespace korvalin::proxy {

// Whether a call to `url` reaches the listener bound to `bind`: the same port, and as host the
// bound address itself, or, when that is a loopback or wildcard address, a loopback address of
// its family or the name localhost (or a name under .localhost). Other names are not resolved.
bool reaches_listener(const http_client::Url& url, const http::BindAddress& bind);

// The first of server.upstream_url, upstreams[].url and llm.endpoint that reaches the listener,
// as a Validation error naming its key. A URL that does not parse is left to the call.
Result<void, ConfigError> refuse_calls_to_self(const Config& config, const http::BindAddress& bind);

}  // namespace korvalin::proxy
