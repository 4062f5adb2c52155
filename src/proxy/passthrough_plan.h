#pragma once
// Everything a forwarded-as-it-came request (Responses, Embeddings, Completions, Messages,
// count_tokens) decides before it sends anything: local model or remote upstream, the URL, the
// credential, the one rewrite of the body, and any refusal. Planning does no I/O, so the route
// only carries the plan out, and the rules are tested here with values alone.

#include <cstdint>
#include <optional>
#include <string>

#include "api/endpoint.h"
#include "config/config.h"
#include "error/app_error.h"
#include "http/http_types.h"
#include "http_client/client.h"
#include "proxy/page_origin.h"
#include "proxy/upstream.h"
#include "wire/passthrough_request.h"

namespace korvalin::proxy {

struct PassthroughPlan {
  api::Endpoint endpoint = api::Endpoint::Responses;
  bool streamed = false;
  bool local = false;           // the request names llm.model: the local server answers
  std::string requested_model;  // as the client named it
  PageOrigin page;
  UpstreamTarget target;        // the remote upstream of the model (unused when local)
  http_client::Request call;    // what goes on the wire
  AuthSource auth_source = AuthSource::None;
  std::uint64_t body_bytes = 0;  // the size of the body as the client sent it
  // The request is answered with this at once and nothing is sent.
  std::optional<AppError> refusal;

  // The call would reach the local model, or carry a configured key, for a page that may use
  // neither.
  bool refused_for_origin() const { return !page.allowed && (local || auth_source == AuthSource::UpstreamConfig); }
};

// The body goes out as the client sent it, except that a streamed /v1/completions call without
// stream_options asks for usage (kIncludeUsageMember spliced in) unless its upstream has
// stream_usage off. llm.model goes to the local server, at llm.endpoint with its trailing
// "/chat/completions" replaced by the endpoint's own path, with content-type alone; where that
// cannot be derived, or the endpoint is one the local server does not serve (Messages), the
// plan is a 400 refusal that says why. Remote calls follow build_upstream_call, at the
// endpoint's path followed by the client's `query` as it came ('?' included), with the client's
// own headers passed on as client_headers_to_forward has it.
PassthroughPlan plan_passthrough(const Config& config, api::Endpoint endpoint, const http::Headers& headers,
                                 std::string_view query, const wire::PassthroughRequest& request,
                                 std::string body);

}  // namespace korvalin::proxy
