#pragma once
// The local-or-remote decision for a request that is not bypassed. Deciding does no I/O: the
// line a qualifying request leaves in the server log comes back with the decision, and the
// caller writes it where and when its own lines go.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/level.h"
#include "routing/intent.h"
#include "wire/chat_request.h"

namespace korvalin::routing {

enum class RouteDecision {
  LocalAsRequested,  // the request names the local model: sent there unchanged
  LocalFast,         // sent to the local model with the fitted messages and llm.model
  Remote,            // sent to the remote upstream unchanged
};

// Which path asks; only the wording of the log line differs.
enum class RouteCaller { NonStream, Stream };

// A log line for the caller to write.
struct RouteLine {
  log::Level level = log::Level::Info;
  std::string text;
};

struct RouteOutcome {
  RouteDecision decision = RouteDecision::Remote;
  std::vector<wire::ChatMessage> fitted;  // filled for LocalFast only
  std::optional<RouteLine> line;          // set for every request that qualified for fast routing
};

// The caller has classified the request's messages; for LocalFast it replaces the request's
// messages with `fitted` and its model with llm.model itself. A request that qualifies for fast
// local routing carries one INFO line, whether or not its conversation fits.
RouteOutcome decide_route(const wire::ChatCompletionRequest& request,
                          const IntentClassification& classification, const Config& config,
                          RouteCaller caller);

// The text of that line: the fast-routing line when `fitted_count` is not zero, the line for a
// conversation that does not fit at all otherwise.
std::string fast_route_line(RouteCaller caller, const IntentClassification& classification,
                            std::size_t fitted_count, std::size_t request_count);

}  // namespace korvalin::routing
