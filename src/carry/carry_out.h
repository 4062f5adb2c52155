#pragma once
// Carrying out a call plan, whichever API planned it: note the route and the request in its
// record, write the plan's lines, answer a refusal, keep a page from spending what it may not,
// pass a remote call's body through the secret guard, then send the call whole or streamed. The steps every API shares are written here once.

#include <memory>

#include "http/http_types.h"
#include "carry/app_state.h"
#include "plan/call_plan.h"
#include "carry/request_track.h"
#include "util/cancel_signal.h"

namespace korvalin::carry {

// Answers through `respond` exactly once, from any thread; an AppError becomes the JSON error
// response. Once `cancel` fires (the client left) the call stops, whatever its phase, and
// nothing more is answered or counted. `track` receives the route, model, tokens and failure.
void carry_out(std::shared_ptr<const AppState> state, plan::CallPlan plan, std::shared_ptr<CancelSignal> cancel,
               http::Respond respond, std::shared_ptr<RequestTrack> track);

}  // namespace korvalin::carry
