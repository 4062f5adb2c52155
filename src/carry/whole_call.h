#pragma once
// A non-streamed call carried out, local or remote alike: the answer goes back with its status
// and the upstream's own headers, its usage noted in the request's record, and a failure
// answered as 502 (503 when the answer would not fit beside the other whole answers). A remote
// answer also shows the upstream's request id as x-korvalin-request-id; a bypassed call writes
// no lines of its own.

#include <memory>

#include "http/http_types.h"
#include "carry/app_state.h"
#include "plan/call_plan.h"
#include "carry/request_track.h"
#include "util/cancel_signal.h"

namespace korvalin::carry {

// Sends the plan's call; `respond` is called once unless `cancel` fires first. `track` is the
// request's record: the failure, the tokens and the request id go into it.
void send_whole(std::shared_ptr<const AppState> state, plan::CallPlan plan, std::shared_ptr<CancelSignal> cancel,
                http::Respond respond, std::shared_ptr<RequestTrack> track);

}  // namespace korvalin::carry
