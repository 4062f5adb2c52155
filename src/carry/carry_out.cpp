#include "carry/carry_out.h"

#include "http/cors.h"
#include "log/log.h"
#include "carry/error_response.h"
#include "carry/guard_step.h"
#include "carry/hang_up.h"
#include "carry/stream_call.h"
#include "carry/whole_call.h"
#include "plan/client_keys.h"

namespace korvalin::carry {

namespace {

void write_lines(const std::vector<plan::PlanLine>& lines) {
  for (const plan::PlanLine& line : lines) {
    if (log::enabled(line.level, line.target)) log::write(line.level, line.target, line.text);
  }
}

}  // namespace

void carry_out(std::shared_ptr<const AppState> state, plan::CallPlan plan, std::shared_ptr<CancelSignal> cancel,
               http::Respond respond, std::shared_ptr<RequestTrack> track) {
  if (plan.local) {
    track->set_local(plan.requested_model);
  } else {
    track->set_remote(plan.requested_model);
  }
  track->planned();
  write_lines(plan.lines);

  if (plan.refusal) return respond(error_response(*plan.refusal));
  if (plan.refused_for_origin()) {
    const plan::Guarded what = plan.local ? plan::Guarded::LocalModel : plan::Guarded::ConfiguredKey;
    return respond(error_response(plan::refuse_for_origin(*plan.page.origin, plan.requested_model, what)));
  }
  // A keyed client's call goes with this proxy's key for the upstream, or not at all.
  if (!plan.local && !track->record().client_name.empty()) {
    if (auto refusal = plan::keyed_call_refusal(plan.auth_source, plan.requested_model)) {
      return respond(error_response(*refusal));
    }
  }
  // What leaves for a remote API passes the secret guard first.
  if (!plan.local) {
    GuardStep step = guard_call(state->guard.get(), plan.call, plan.requested_model, *track);
    if (step.refusal) return respond(error_response(*step.refusal));
    if (step.header) respond = with_guard_header(std::move(respond), std::move(*step.header));
  }
  // What the local model says (or its fallback, when it had no room) is for allowed pages only.
  if (plan.local) respond = http::for_allowed_origins(std::move(respond));
  if (plan.answer) return respond(std::move(*plan.answer));
  log_hang_up(*cancel, plan.requested_model, plan.streamed);

  if (plan.streamed) {
    return send_streamed(std::move(state), std::move(plan), std::move(cancel), std::move(respond), std::move(track));
  }
  send_whole(std::move(state), std::move(plan), std::move(cancel), std::move(respond), std::move(track));
}

}  // namespace korvalin::carry
