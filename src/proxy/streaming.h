#pragma once
// The streaming path of the chat route and of the endpoints that forward bodies as they came:
// count, send the planned call, and answer with the upstream's event stream; a chat request
// falls back to the remote upstream when the local model has no room for the conversation.

#include <memory>

#include "proxy/app_state.h"
#include "proxy/chat_plan.h"
#include "proxy/passthrough_plan.h"
#include "http/http_types.h"
#include "proxy/request_track.h"

namespace korvalin::proxy {

// Carries out a plan for a streamed request; its lines are already written. `cancel` stops
// whatever call or read is under way, the fallback included. `track` receives the route of the
// answer, its tokens and any failure.
void handle_streaming(std::shared_ptr<const AppState> state, ChatPlan plan, std::shared_ptr<CancelSignal> cancel,
                      http::Respond respond, std::shared_ptr<RequestTrack> track);

// The same for a forwarded-as-it-came request, its usage read in its endpoint's dialect.
void handle_passthrough_streaming(std::shared_ptr<const AppState> state, PassthroughPlan plan,
                                  std::shared_ptr<CancelSignal> cancel, http::Respond respond,
                                  std::shared_ptr<RequestTrack> track);

}  // namespace korvalin::proxy
