#pragma once
// The non-streamed call to the local model: its answer goes back as it came, its usage counted.

#include <memory>

#include "proxy/app_state.h"
#include "proxy/chat_plan.h"
#include "http/http_types.h"
#include "proxy/request_track.h"

namespace korvalin::proxy {

// Sends the call of a plan with a local route; `cancel` stops it.
void call_local_model(std::shared_ptr<const AppState> state, ChatPlan plan, std::shared_ptr<CancelSignal> cancel,
                      http::Respond respond, std::shared_ptr<RequestTrack> track);

}  // namespace korvalin::proxy
