/*
 * Carries out a chat completion plan. It plans the request without I/O, records its route and
 * count, and writes the planned log lines. It then refuses the request, streams it, asks the local
 * model, or forwards it to the remote upstream. Each branch hands respond to exactly one place.
 */
#include "proxy/chat_handler.h"

#include <chrono>

#include "log/clip.h"
#include "log/log.h"
#include "proxy/chat_plan.h"
#include "proxy/elapsed.h"
#include "proxy/error_response.h"
#include "proxy/hang_up.h"
#include "proxy/local_model.h"
#include "proxy/page_origin.h"
#include "proxy/remote_forward.h"
#include "http/cors.h"
#include "http/status.h"
#include "proxy/streaming.h"
#include "util/utf8.h"

namespace korvalin::proxy {

namespace {

void write_lines(const std::vector<PlanLine>& lines) {
  // The plan filtered lines only for the server target, so each line is checked again against its
  // own level and target.
  for (const PlanLine& line : lines) {
    if (log::enabled(line.level, line.target)) log::write(line.level, line.target, line.text);
  }
}

}  // namespace

void handle_chat_completions(std::shared_ptr<const AppState> state, const http::Headers& headers,
                             wire::ChatCompletionRequest request, std::shared_ptr<CancelSignal> cancel,
                             http::Respond respond, std::shared_ptr<RequestTrack> track) {
  ChatPlan plan = plan_chat(state->config, headers, std::move(request),
                            [](log::Level level) { return log::enabled(level, log::kServer); });
  if (plan.local()) {
    track->set_local(plan.requested_model);
  } else {
    track->set_remote(plan.requested_model);
  }
  // Counted before the origin check, so refused requests also count as processed.
  state->requests_processed->write([](std::uint64_t& n) { ++n; });
  // Written before any refusal, so the planned lines also appear for a refused request.
  write_lines(plan.lines);

  if (plan.refused_for_origin()) {
    const Guarded what = plan.local() ? Guarded::LocalModel : Guarded::ConfiguredKey;
    return respond(error_response(refuse_for_origin(*plan.page_origin, plan.requested_model, what)));
  }
  // What the local model says (or its fallback, when it had no room) is for allowed pages only.
  if (plan.local()) respond = http::for_allowed_origins(std::move(respond));
  log_hang_up(*cancel, plan.requested_model, plan.streamed);

  // Streamed requests take this branch whether local or remote, so the local branch below handles
  // non-streamed calls only.
  if (plan.streamed) {
    return handle_streaming(std::move(state), std::move(plan), std::move(cancel), std::move(respond),
                            std::move(track));
  }
  if (plan.local()) {
    // The model as sent: llm.model on both local routes.
    return call_local_model(std::move(state), std::move(plan.sent.model), std::move(plan.call), usage::Dialect::Chat,
                            std::move(cancel), std::move(respond), std::move(track));
  }
  RemoteForward forward;
  forward.model = std::move(plan.requested_model);
  // Only the Bypass route sets the flag; a Remote route forwards with it false.
  forward.bypass = plan.route == ChatRoute::Bypass;
  forward.body_bytes = plan.body_bytes;
  forward.call = std::move(plan.call);
  forward_to_remote(std::move(state), std::move(forward), std::move(cancel), std::move(respond), std::move(track));
}

}  // namespace korvalin::proxy
