#pragma once
// The route table: exact paths, any method, behind the cross-origin layer.

#include <memory>

#include "proxy/app_state.h"
#include "http/http_types.h"

namespace korvalin::proxy {

// /v1/chat/completions, the endpoints of api_endpoint.h (/v1/responses, …), /v1/models, /health,
// /stats; anything else is 404 with an empty body.
http::Handler make_routes(std::shared_ptr<const AppState> state);
// make_routes wrapped in the cross-origin layer: what the connections call.
http::Handler make_app(std::shared_ptr<const AppState> state);

}  // namespace korvalin::proxy
