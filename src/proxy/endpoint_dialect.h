#pragma once
// How a streamed answer of each endpoint reports usage: the relay's concern, so it is kept here
// beside the relay rather than in the endpoint table that every room reads.

#include "api/endpoint.h"
#include "proxy/event_usage_scanner.h"

namespace korvalin::proxy {

// An embeddings or count_tokens answer never streams; their dialect is there for a stream an
// upstream sends anyway.
UsageDialect usage_dialect(api::Endpoint endpoint);

}  // namespace korvalin::proxy
