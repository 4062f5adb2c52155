#pragma once
// The route table: exact paths, any method, behind the cross-origin layer.

#include <memory>

#include "server/app_state.h"
#include "server/http_types.h"

namespace korvalin::server {

// /v1/chat/completions, /v1/models, /health, /stats; anything else is 404 with an empty body.
Handler make_routes(std::shared_ptr<const AppState> state);
// make_routes wrapped in the cross-origin layer: what the connections call.
Handler make_app(std::shared_ptr<const AppState> state);

}  // namespace korvalin::server
