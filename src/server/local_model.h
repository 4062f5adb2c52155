#pragma once
// The non-streamed call to the local model: its answer goes back as it came, its usage counted.

#include <memory>

#include "server/app_state.h"
#include "server/http_types.h"
#include "wire/chat_request.h"

namespace korvalin::server {

void call_local_model(std::shared_ptr<const AppState> state, wire::ChatCompletionRequest request, Respond respond);

}  // namespace korvalin::server
