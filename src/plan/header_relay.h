#pragma once
// Which headers cross korvalin on the forwarded APIs. A client and an API talk to each other
// through headers korvalin has no reason to read (rate limits, retry hints, request ids, SDK
// telemetry, beta flags), so both directions pass every end-to-end header on, and leave out
// only what belongs to one hop, what korvalin frames or decides itself, and what must not
// cross the boundary (cookies, the page's origin, credentials, which follow the key rules).

#include <optional>
#include <string>
#include <string_view>

#include "http/http_types.h"
#include "http_client/client.h"

namespace korvalin::plan {

// The client's headers that go on to the upstream of a forwarded API call: all but the
// hop-by-hop ones (those named in `connection` included), host, content-length, content-type
// (the call sets its own), expect, cookie, origin, referer, accept-encoding (the stream is read
// to count usage, so it must come uncompressed), user-agent when `replace_user_agent`,
// x-korvalin-* and the credential headers. A value that is not one line of text is left out.
http_client::Headers client_headers_to_forward(const http::Headers& client, bool replace_user_agent);

// What the upstream's answer says about itself in its own headers, that the client gets back:
// all but the hop-by-hop ones, content-length (the answer is framed anew), set-cookie,
// access-control-* (the cross-origin layer answers those), x-korvalin-*, content-type when
// `event_stream` (the stream headers are korvalin's), cache-control and x-accel-buffering then
// too, and any value holding CR, LF or NUL. Moved to `out` in the order of arrival.
void add_upstream_headers(http_client::Headers upstream, bool event_stream, http::Headers& out);

// A whole answer as the upstream gave it: its status, its body and its headers as
// add_upstream_headers passes them, with content-type application/json where it named none.
http::Response relayed_response(int status, http_client::Headers upstream, std::string body);

// The upstream's id for the call: x-request-id (OpenAI-style), else request-id
// (Anthropic-style).
std::optional<std::string_view> upstream_request_id(const http_client::Headers& upstream);

// True when the answer is an event stream korvalin relays as one: a 2xx whose content-type is
// text/event-stream, or which names no content-type.
bool is_event_stream(int status, const http_client::Headers& upstream);

}  // namespace korvalin::plan
