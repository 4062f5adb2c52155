#pragma once
// The local-or-remote decision for a request that is not bypassed.

#include <cstddef>
#include <string>
#include <vector>

#include "config/config.h"
#include "routing/intent.h"
#include "wire/chat_request.h"

namespace korvalin::routing {

enum class RouteDecision {
  LocalAsRequested,  // the request names the local model: sent there unchanged
  LocalFast,         // sent to the local model with the fitted messages and llm.model
  Remote,            // sent to the remote upstream unchanged
};

// Which path asks; only the wording of the log lines differs.
enum class RouteCaller { NonStream, Stream };

struct RouteOutcome {
  RouteDecision decision = RouteDecision::Remote;
  std::vector<wire::ChatMessage> fitted;  // filled for LocalFast only
};

// The caller has classified the request's messages; for LocalFast it replaces the request's
// messages with `fitted` and its model with llm.model itself. Logs one INFO line on
// korvalin::server for every request that qualifies for fast local routing.
RouteOutcome decide_route(const wire::ChatCompletionRequest& request,
                          const IntentClassification& classification, const Config& config,
                          RouteCaller caller);

// The INFO line for a request that qualified: the fast-routing line when `fitted_count` is not
// zero, the line for a conversation that does not fit at all otherwise.
std::string fast_route_line(RouteCaller caller, const IntentClassification& classification,
                            std::size_t fitted_count, std::size_t request_count);

}  // namespace korvalin::routing
