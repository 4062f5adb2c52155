#pragma once
// The routes that forward a body as it came: /v1/responses, /v1/embeddings, /v1/completions,
// /v1/messages and /v1/messages/count_tokens. They share chat's upstream resolution, credential
// rules, refusals, relay and counters, but never its classifier or its local fast path.

#include <memory>
#include <string>
#include <string_view>

#include "api/endpoint.h"
#include "http/http_types.h"
#include "proxy/app_state.h"
#include "proxy/request_track.h"
#include "wire/passthrough_request.h"

namespace korvalin::proxy {

// Called with a body the JSON reader already accepted, and `request` read from it; `query` is
// the client's query string, passed on to a remote upstream. Answers through `respond` exactly
// once, from any thread; an AppError becomes the JSON error response. Once `cancel` fires (the
// client left) the upstream call stops, whatever its phase, and nothing more is answered.
// `track` is the request's record.
void handle_passthrough(std::shared_ptr<const AppState> state, api::Endpoint endpoint, const http::Headers& headers,
                        std::string_view query, const wire::PassthroughRequest& request, std::string body,
                        std::shared_ptr<CancelSignal> cancel, http::Respond respond,
                        std::shared_ptr<RequestTrack> track);

}  // namespace korvalin::proxy
