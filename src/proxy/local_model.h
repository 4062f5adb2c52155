#pragma once
// The non-streamed call to the local model: its answer goes back as it came, its usage counted.

#include <memory>

#include "proxy/app_state.h"
#include "http/http_types.h"
#include "http_client/client.h"
#include "proxy/request_track.h"
#include "usage/dialect.h"

namespace korvalin::proxy {

// Sends a call to the local model; `model` (llm.model) names it in the log line and the
// statistics, and `dialect` says where its answer reports usage. `cancel` stops it; `track` is the
// request's record.
void call_local_model(std::shared_ptr<const AppState> state, std::string model, http_client::Request call,
                      usage::Dialect dialect, std::shared_ptr<CancelSignal> cancel, http::Respond respond,
                      std::shared_ptr<RequestTrack> track);

}  // namespace korvalin::proxy
