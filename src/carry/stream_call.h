#pragma once
// A streamed call carried out: send the planned call and answer with the upstream's event
// stream, relayed as it comes; a plan with a fallback retries at the remote upstream when the
// local model has no room for the conversation.

#include <memory>

#include "http/http_types.h"
#include "carry/app_state.h"
#include "plan/call_plan.h"
#include "carry/request_track.h"
#include "util/cancel_signal.h"

namespace korvalin::carry {

// Carries out a plan for a streamed request; its lines are already written and its origin
// checked. `cancel` stops whatever call or read is under way, the fallback included. `track`
// receives the route of the answer, its tokens and any failure.
void send_streamed(std::shared_ptr<const AppState> state, plan::CallPlan plan, std::shared_ptr<CancelSignal> cancel,
                   http::Respond respond, std::shared_ptr<RequestTrack> track);

}  // namespace korvalin::carry
