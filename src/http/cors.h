#pragma once
// The cross-origin layer in front of every route: any origin may read any answer, and a
// preflight (OPTIONS on any path) is answered here without reaching a route.

#include "http/http_types.h"

namespace korvalin::http {

inline constexpr const char* kVaryValue = "origin, access-control-request-method, access-control-request-headers";

// Adds allow-origin and vary (beside a vary the handler set) to an answer.
void add_cors_headers(Response& response);
// The answer to OPTIONS: 200, empty body, the allowed methods and headers.
Response preflight_response();
// Wraps the routes so that every answer passes through the layer.
Handler with_cors(Handler inner);

}  // namespace korvalin::http
