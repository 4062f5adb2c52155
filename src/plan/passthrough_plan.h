#pragma once
// Everything a forwarded-as-it-came request (Responses, Embeddings, Completions, Messages,
// count_tokens) decides before it sends anything: local model or remote upstream, the URL, the
// credential, the one rewrite of the body, and any refusal. Planning does no I/O, so the rules
// are tested here with values alone.

#include <cstdint>
#include <optional>
#include <string>

#include "api/endpoint.h"
#include "config/config.h"
#include "error/app_error.h"
#include "http/http_types.h"
#include "http_client/client.h"
#include "api/endpoint.h"
#include "plan/call_plan.h"
#include "wire/passthrough_request.h"

namespace korvalin::plan {

// The body goes out as the client sent it, except that a streamed /v1/completions call without
// stream_options asks for usage (kIncludeUsageMember spliced in) unless its upstream has
// stream_usage off. llm.model goes to the local server, at llm.endpoint with its trailing
// "/chat/completions" replaced by the endpoint's own path, with content-type alone; where that
// cannot be derived, or the endpoint is one the local server does not serve (Messages), the
// plan is a 400 refusal that says why. Remote calls follow build_upstream_call, at the
// endpoint's path followed by the client's `query` as it came ('?' included), with the client's
// own headers passed on as client_headers_to_forward has it.
// The request's own log line comes first in the plan's lines, when `want` takes its level.
CallPlan plan_passthrough(const Config& config, api::Endpoint endpoint, const http::Headers& headers,
                          std::string_view query, const wire::PassthroughRequest& request, std::string body,
                          WantLine want = nullptr);

}  // namespace korvalin::plan
