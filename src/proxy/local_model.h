#pragma once
// The non-streamed call to the local model: its answer goes back as it came, its usage counted.

#include <memory>

#include "proxy/app_state.h"
#include "http/http_types.h"
#include "wire/chat_request.h"

namespace korvalin::proxy {

void call_local_model(std::shared_ptr<const AppState> state, wire::ChatCompletionRequest request, http::Respond respond);

}  // namespace korvalin::proxy
