#pragma once
// The Messages and Responses requests the local model answers through its chat completions. The
// common local servers have no Responses API, and take Messages only where llm.messages says
// native, so such a request is translated (translate/) and its answer is translated back on the
// way to the client (carry/translated_answer.h, carry/translated_stream.h).
//
// Which requests go there: those naming the local model (llm.model or an alias), and those the
// classifier and the budget send there as they send chat requests: a fast intent in the latest
// user text and a conversation that fits the local budget, trimmed as chat trims it. A request
// that declares tools, or holds content the local server cannot take, goes local by name only:
// its turns cannot be trimmed without breaking its call and result pairs, and the local model
// would not see what it asks about. count_tokens goes local by name only, and is answered at
// once with an estimate.

#include <string_view>

#include "api/endpoint.h"
#include "config/config.h"
#include "plan/call_plan.h"
#include "wire/passthrough_request.h"

namespace korvalin::plan {

// The header that marks a token count korvalin estimated, and its value.
inline constexpr std::string_view kTokenCountHeader = "x-korvalin-token-count";
inline constexpr std::string_view kTokenCountEstimate = "estimate";

// A request of `endpoint` reaches the local model translated into chat completions: Responses
// always, Messages and count_tokens unless llm.messages is native.
bool translated_locally(const LlmConfig& llm, api::Endpoint endpoint);

// For a request of an endpoint translated_locally takes, with `plan` planned as a forwarded
// request up to its call: its local flag set by name, its page and its lines. False when the
// request goes as it came (to its remote upstream) and `plan` is unchanged. Otherwise `plan` is
// the local chat call with the answer's translation (dialect Chat: the local server reports
// usage), a 400 refusal of a request naming the local model that cannot be translated, or, for
// count_tokens, the estimate as its answer. The fallback is the caller's to set.
bool plan_translated(const Config& config, api::Endpoint endpoint, const wire::PassthroughRequest& request,
                     std::string_view body, WantLine want, CallPlan& plan);

}  // namespace korvalin::plan
