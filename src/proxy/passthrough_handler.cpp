/*
 * Carries out a forwarded-as-it-came request. plan_passthrough decides everything without I/O. The
 * route then records the request, answers any refusal, and hands the plan to one of three senders:
 * the streaming handler, the local model call or the remote forward. Each path takes ownership of
 * respond, cancel and track, so a request is answered through only one of them.
 */
#include "proxy/passthrough_handler.h"

#include "http/cors.h"
#include "log/clip.h"
#include "log/log.h"
#include "proxy/error_response.h"
#include "proxy/hang_up.h"
#include "proxy/local_model.h"
#include "proxy/passthrough_plan.h"
#include "proxy/remote_forward.h"
#include "proxy/streaming.h"

namespace korvalin::proxy {

void handle_passthrough(std::shared_ptr<const AppState> state, ApiEndpoint endpoint, const http::Headers& headers,
                        std::string_view query, const wire::PassthroughRequest& request, std::string body,
                        std::shared_ptr<CancelSignal> cancel, http::Respond respond,
                        std::shared_ptr<RequestTrack> track) {
  PassthroughPlan plan = plan_passthrough(state->config, endpoint, headers, query, request, std::move(body));
  // The track learns its route before any refusal, so even a refused request is recorded as local
  // or remote.
  if (plan.local) {
    track->set_local(plan.requested_model);
  } else {
    track->set_remote(plan.requested_model);
  }
  // Counted before the refusal checks, so every planned request adds one whether or not anything
  // is sent.
  state->requests_processed->write([](std::uint64_t& n) { ++n; });
  log::info(log::kServer, "{} request: model={}, stream={}, local={}", endpoint_info(endpoint).name,
            log::clip(plan.requested_model), plan.streamed, plan.local);

  if (plan.refusal) return respond(error_response(*plan.refusal));
  if (plan.refused_for_origin()) {
    const Guarded what = plan.local ? Guarded::LocalModel : Guarded::ConfiguredKey;
    return respond(error_response(refuse_for_origin(*plan.page.origin, plan.requested_model, what)));
  }
  // What the local model says is for allowed pages only.
  if (plan.local) respond = http::for_allowed_origins(std::move(respond));
  log_hang_up(*cancel, plan.requested_model, plan.streamed);

  // A streamed request goes to the streaming handler whether local or remote; the two branches
  // below serve whole answers only.
  if (plan.streamed) {
    return handle_passthrough_streaming(std::move(state), std::move(plan), std::move(cancel), std::move(respond),
                                        std::move(track));
  }
  if (plan.local) {
    return call_local_model(std::move(state), std::move(plan.requested_model), std::move(plan.call),
                            endpoint_info(plan.endpoint).dialect, std::move(cancel), std::move(respond),
                            std::move(track));
  }
  // bypass stays false, so the answer is logged and carries any upstream request id as
  // x-korvalin-request-id.
  RemoteForward forward;
  forward.model = std::move(plan.requested_model);
  forward.body_bytes = plan.body_bytes;
  forward.dialect = endpoint_info(plan.endpoint).dialect;
  forward.call = std::move(plan.call);
  forward_to_remote(std::move(state), std::move(forward), std::move(cancel), std::move(respond), std::move(track));
}

}  // namespace korvalin::proxy
