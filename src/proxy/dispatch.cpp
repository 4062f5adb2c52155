/*
 * Builds the handler chain that each connection calls: the loop check, then the host check, then
 * the cross-origin layer, and only then the dispatcher. The dispatcher starts a request track,
 * finds the endpoint by its exact path, takes the wall-clock time once and passes the request
 * through the client gate before switching on the endpoint. Chat and the forwarded APIs decode
 * their bodies and hand a call plan to carry_out, along with the request's cancel signal,
 * responder and track. The service endpoints answer directly from the shared state.
 */
#include "proxy/dispatch.h"

#include <fmt/format.h>

#include <chrono>
#include <string_view>

#include "api/endpoint.h"
#include "http/cors.h"
#include "http/host_check.h"
#include "log/clip.h"
#include "log/log.h"
#include "carry/carry_out.h"
#include "plan/chat_headers.h"
#include "plan/chat_plan.h"
#include "carry/error_response.h"
#include "plan/origin_check.h"
#include "plan/passthrough_plan.h"
#include "carry/request_track.h"
#include "proxy/client_gate.h"
#include "proxy/page.h"
#include "proxy/page_summary.h"
#include "proxy/service_endpoints.h"
#include "proxy/via.h"
#include "wire/body_reader.h"

namespace korvalin::proxy {

namespace {

// The name of a body refusal in the trace line, by its status.
std::string_view refusal_kind(int status) {
  // Keyed only on the status the body reader chose: 415, 413 and 422 have their own names, and
  // every other status is logged as a syntax error.
  switch (status) {
    case 415: return "MissingJsonContentType";
    case 413: return "LengthLimitExceeded";
    case 422: return "JsonDataError";
    default: return "JsonSyntaxError";
  }
}

void refuse_body(const wire::DecodeRefusal& refusal, const http::Respond& respond) {
  log::trace(log::kServer, "rejecting request status={} body={} kind={}", refusal.status,
             log::clip(refusal.message, 1024), refusal_kind(refusal.status));
  respond(http::Response::text(refusal.status, refusal.message));
}

// Given to the planners as the predicate for whether a server-category line at a given level would
// be written.
bool want_server_line(log::Level level) { return log::enabled(level, log::kServer); }

void serve_chat(const std::shared_ptr<const carry::AppState>& state, http::Request request, http::Respond respond,
                std::shared_ptr<carry::RequestTrack> track) {
  auto decoded = wire::read_json_body(http::find_header(request.headers, "content-type"), request.body,
                                      request.body_too_large);
  // An undecodable body ends the request here, before any planning, and the track is not handed on
  // to carry_out.
  if (!decoded) return refuse_body(decoded.error(), respond);
  // The decoded body goes into the plan, and the plan into the generic call plan, with std::move
  // at each step.
  plan::ChatPlan plan = plan::plan_chat(state->config, request.headers, std::move(decoded.value()), want_server_line);
  carry::carry_out(state, plan::to_call_plan(std::move(plan)), std::move(request.cancel), std::move(respond), std::move(track));
}

// A client that tries WebSocket first (the Responses API's) falls back to HTTP on a 426; the
// refusal comes before anything else is looked at. A handshake has no body to wait for.
void serve_forwarded(const std::shared_ptr<const carry::AppState>& state, api::Endpoint endpoint, http::Request request,
               http::Respond respond, std::shared_ptr<carry::RequestTrack> track) {
  if (plan::websocket_upgrade_requested(request.headers)) {
    log::debug(log::kServer, "Refused a WebSocket upgrade on {}", api::endpoint_info(endpoint).path);
    return respond(carry::error_response(AppError::make(
        AppError::Kind::WebSocketRefused,
        fmt::format("{} is served over HTTP only; send the request as a POST without Upgrade",
                    api::endpoint_info(endpoint).path))));
  }
  auto decoded = wire::read_passthrough_body(http::find_header(request.headers, "content-type"), request.body,
                                             request.body_too_large);
  if (!decoded) return refuse_body(decoded.error(), respond);
  // Unlike chat, the raw body travels on too, moved out of request.body, beside what the reader
  // decoded from it.
  plan::CallPlan plan = plan::plan_passthrough(state->config, endpoint, request.headers, request.query, decoded.value(),
                                   std::move(request.body), want_server_line);
  carry::carry_out(state, std::move(plan), std::move(request.cancel), std::move(respond), std::move(track));
}

// Against DNS rebinding: on a loopback bind (or with allowed_hosts given) a request addressed to
// another host is refused before any endpoint is served.
http::Handler with_host_check(const Config& config, http::Handler inner) {
  http::HostPolicy policy;
  // Enforced when an explicit allowed_hosts list is given, or on a loopback bind without one; a
  // non-loopback bind without the list lets every host header through unwrapped.
  policy.enforce = config.server.allowed_hosts.has_value() || http::is_loopback_host(config.server.bind);
  if (!policy.enforce) return inner;
  policy.allowed = config.server.allowed_hosts.value_or(std::vector<std::string>{});
  return [policy = std::move(policy), inner = std::move(inner)](http::Request request, http::Respond respond) {
    const auto host = http::find_header(request.headers, "host");
    if (http::host_allowed(policy, host)) return inner(std::move(request), std::move(respond));
    respond(carry::error_response(AppError::make(
        AppError::Kind::ForbiddenHost,
        fmt::format("requests to {} are refused by this proxy; add the name to server.allowed_hosts to allow it",
                    log::clip(*host)))));
  };
}

// A request that names this instance in via came from one of its own calls: an upstream URL, the
// local model's endpoint or a redirect leads back here. Answering it with another call would
// start the next round, so it ends here, before anything else is looked at.
http::Handler with_loop_check(std::string via_name, http::Handler inner) {
  // An empty name turns the check off, returning the inner handler unwrapped.
  if (via_name.empty()) return inner;
  return [via_name = std::move(via_name), inner = std::move(inner)](http::Request request, http::Respond respond) {
    // Only a request whose via headers name this instance is stopped; every other request passes
    // on unchanged.
    if (!via_names(request.headers, via_name)) return inner(std::move(request), std::move(respond));
    log::error(log::kServer,
               "Request loop: {} {} came back to this proxy (its via names {}); an upstream URL, llm.endpoint or a "
               "redirect leads here. Refused with 508",
               log::clip(request.method), log::clip(request.path), via_name);
    respond(carry::error_response(AppError::make(
        AppError::Kind::RequestLoop,
        fmt::format("this request was sent by this korvalin ({}) to itself: an upstream URL, llm.endpoint or a "
                    "redirect leads back to it",
                    via_name))));
  };
}

}  // namespace

http::Handler make_dispatch(std::shared_ptr<const carry::AppState> state) {
  return [state = std::move(state)](http::Request request, http::Respond respond) {
    // Created first, so that the client gate below can write the client's name into this request's
    // record.
    auto track = carry::track_request(state, request, respond);
    const api::Endpoint endpoint = api::find_endpoint(request.path);
    // Wall-clock milliseconds, taken once and shared by the budget check and the summary, so both
    // see the same instant.
    const std::int64_t now_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
    // A refusal from the gate is answered at once, and no endpoint code runs.
    if (auto refusal = admit_client(*state, endpoint, request, track->record(), now_unix_ms)) {
      return respond(std::move(*refusal));
    }
    switch (endpoint) {
      case api::Endpoint::ChatCompletions:
        return serve_chat(state, std::move(request), std::move(respond), std::move(track));
      case api::Endpoint::Responses:
      case api::Endpoint::Embeddings:
      case api::Endpoint::Completions:
      case api::Endpoint::Messages:
      case api::Endpoint::CountTokens:
        return serve_forwarded(state, endpoint, std::move(request), std::move(respond), std::move(track));
      // The service endpoints answer in place from the shared state; only the chat and forwarded
      // cases above leave the answer to carry_out.
      case api::Endpoint::Models: return respond(http::Response::json(200, models_body(state->config)));
      case api::Endpoint::Health: return respond(http::Response::json(200, health_body()));
      case api::Endpoint::Stats: return respond(http::Response::json(200, stats_body(*state)));
      case api::Endpoint::Metrics: return respond(metrics_response(*state));
      case api::Endpoint::Page: return respond(page_response());
      case api::Endpoint::Summary: return respond(http::Response::json(200, summary_body(*state, now_unix_ms)));
      // Other falls through to the 404 below; listing it keeps the switch covering every endpoint
      // without a default.
      case api::Endpoint::Other: break;
    }
    http::Response not_found;
    not_found.status = 404;
    respond(std::move(not_found));
  };
}

// An unknown path maps to Other and takes Other's flag from the table.
bool service_path(std::string_view path) { return api::endpoint_info(api::find_endpoint(path)).allowed_origins_only; }

http::Handler make_app(std::shared_ptr<const carry::AppState> state) {
  const Config& config = state->config;
  http::CorsPolicy cors;
  // The init-capture copies the origin list into the predicate, which then holds its own list.
  cors.origin_allowed = [origins = config.server.allowed_origins](std::string_view origin) {
    return plan::origin_allowed(origins, origin);
  };
  cors.allowed_only_path = service_path;
  // Copied before state is moved into make_dispatch. config stays valid after that only because
  // the dispatcher's lambda inside app keeps the same AppState alive.
  std::string via_name = state->via_name;
  http::Handler app = http::with_cors(make_dispatch(std::move(state)), std::move(cors));
  // The wrapping order makes the loop check outermost: a looping request is refused before the
  // host check or CORS sees it, and a wrong host is refused before CORS.
  return with_loop_check(std::move(via_name), with_host_check(config, std::move(app)));
}

}  // namespace korvalin::proxy
