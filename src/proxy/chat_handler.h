#pragma once
// The chat completions route: forwarding to remote upstreams, local answering and streaming.

#include <memory>

#include "proxy/app_state.h"
#include "http/http_types.h"
#include "proxy/request_track.h"
#include "wire/chat_request.h"

namespace korvalin::proxy {

// Called with a body the JSON reader already accepted. Answers through `respond` exactly once,
// from any thread; an AppError becomes the JSON error response. Once `cancel` fires (the client
// left) the upstream call stops, whatever its phase, and nothing more is answered or counted.
// `track` receives the route, model, tokens and failure of the request.
void handle_chat_completions(std::shared_ptr<const AppState> state, const http::Headers& headers,
                             wire::ChatCompletionRequest request, std::shared_ptr<CancelSignal> cancel,
                             http::Respond respond, std::shared_ptr<RequestTrack> track);

}  // namespace korvalin::proxy
