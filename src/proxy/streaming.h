#pragma once
// The streaming path of the chat route: route, count, send with usage requested, and answer with
// the upstream's event stream, falling back to the remote upstream when the local model has no
// room for the conversation.

#include <memory>
#include <optional>
#include <string>

#include "proxy/app_state.h"
#include "http/http_types.h"
#include "wire/chat_request.h"

namespace korvalin::proxy {

void handle_streaming(std::shared_ptr<const AppState> state, wire::ChatCompletionRequest request,
                      std::optional<std::string> client_authorization, http::Respond respond);

}  // namespace korvalin::proxy
