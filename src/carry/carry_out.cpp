#include "proxy/carry_out.h"

#include "http/cors.h"
#include "log/log.h"
#include "proxy/error_response.h"
#include "proxy/hang_up.h"
#include "proxy/stream_call.h"
#include "proxy/whole_call.h"

namespace korvalin::proxy {

namespace {

void write_lines(const std::vector<PlanLine>& lines) {
  for (const PlanLine& line : lines) {
    if (log::enabled(line.level, line.target)) log::write(line.level, line.target, line.text);
  }
}

}  // namespace

void carry_out(std::shared_ptr<const AppState> state, CallPlan plan, std::shared_ptr<CancelSignal> cancel,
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
    const Guarded what = plan.local ? Guarded::LocalModel : Guarded::ConfiguredKey;
    return respond(error_response(refuse_for_origin(*plan.page.origin, plan.requested_model, what)));
  }
  // What the local model says (or its fallback, when it had no room) is for allowed pages only.
  if (plan.local) respond = http::for_allowed_origins(std::move(respond));
  log_hang_up(*cancel, plan.requested_model, plan.streamed);

  if (plan.streamed) {
    return send_streamed(std::move(state), std::move(plan), std::move(cancel), std::move(respond), std::move(track));
  }
  send_whole(std::move(state), std::move(plan), std::move(cancel), std::move(respond), std::move(track));
}

}  // namespace korvalin::proxy
