#pragma once
// korvalin's own entry in the `via` header. An upstream URL that leads back to korvalin (its own
// /v1 set as server.upstream_url, a redirect to its own endpoint, two instances pointed at each
// other) would otherwise make every request spawn another until descriptors run out. So every
// call korvalin sends names this instance in `via`, after whatever the client's own value says,
// and a request that arrives naming it is a loop, refused at once.

#include <string>
#include <string_view>

#include "http/http_types.h"
#include "http_client/client.h"

namespace korvalin::proxy {

// This instance's name: "korvalin-" and 16 random hexadecimal digits, made once at start-up.
std::string make_via_name();

// The entry every outgoing call adds: "1.1 <name>".
std::string via_entry(std::string_view name);

// Adds `entry` to the last `via` field of `headers` (after ", "), or as a new field when there
// is none, so that a call carries one via line whatever the client sent.
void append_via(http_client::Headers& headers, std::string_view entry);

// Whether any `via` field of a request lists `name` as the host that received it. Members are
// "protocol received-by [comment]", separated by commas; names compare in any ASCII case.
bool via_names(const http::Headers& headers, std::string_view name);

}  // namespace korvalin::proxy
