#pragma once
// Which code answers a request: its exact path, by the endpoint table, whatever the method,
// behind the cross-origin layer.

#include <memory>
#include <string_view>

#include "http/http_types.h"
#include "carry/app_state.h"

namespace korvalin::proxy {

// The endpoints of api/endpoint.h: /v1/chat/completions, the forwarded APIs (/v1/responses, …),
// /v1/models, /health, /stats, /metrics; anything else is 404 with an empty body. With
// server.clients set, each request passes the client gate first (client_gate.h).
http::Handler make_dispatch(std::shared_ptr<const carry::AppState> state);
// The service endpoints that show what this machine holds (/stats, /metrics, /v1/models): only
// pages of an allowed origin may read them (the table's allowed_origins_only).
bool service_path(std::string_view path);
// make_dispatch behind the loop check, the host check and the cross-origin layer (the allowed
// origins are server.allowed_origins): what the connections call.
http::Handler make_app(std::shared_ptr<const carry::AppState> state);

}  // namespace korvalin::proxy
