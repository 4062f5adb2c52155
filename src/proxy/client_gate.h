#pragma once
// The door of a team proxy: with server.clients set, a request is let in only with a member's
// key (plan/client_keys.h) and while that member's daily budget lasts (plan/daily_budget.h).
// A request let in is marked with its client's name and loses its credential headers; the others
// get their refusal here, before any endpoint is served.

#include <cstdint>
#include <optional>

#include "api/endpoint.h"
#include "carry/app_state.h"
#include "http/http_types.h"
#include "metrics/request_record.h"

namespace korvalin::proxy {

// Nothing when the request goes on; else the answer: 401 without a known key (with
// www-authenticate: Bearer, or Basic on the page's routes, so that a browser prompts for it), 429 with retry-after until the next UTC midnight once the budget is spent.
std::optional<http::Response> admit_client(const carry::AppState& state, api::Endpoint endpoint, http::Request& request,
                                           metrics::RequestRecord& record, std::int64_t now_unix_ms);

}  // namespace korvalin::proxy
