/*
 * Carries out a streamed chat call asynchronously. handle_streaming counts the stream start, sends
 * the planned call, and keeps everything the callbacks need in a shared StreamCall, which each
 * callback holds until it answers. The head goes to on_head, which answers with the event stream
 * wrapped in a StreamRelay. A local 400 is drained first, and if it is a context overflow the call
 * is retried against the remote upstream through fall_back_to_remote and on_fallback_answer. The
 * send callbacks return without answering once the cancel signal has fired.
 */
#include "proxy/streaming.h"

#include <chrono>

#include "http_client/url_display.h"
#include "log/clip.h"
#include "log/log.h"
#include "proxy/body_drain.h"
#include "proxy/elapsed.h"
#include "proxy/error_response.h"
#include "proxy/probe.h"
#include "http/status.h"
#include "proxy/stream_relay.h"
#include "util/utf8.h"

namespace korvalin::proxy {

namespace {

// What one streamed request keeps while its call is out.
struct StreamCall {
  std::shared_ptr<const AppState> state;
  ChatPlan plan;  // its call already sent
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<CancelSignal> cancel;  // the client left: every step stops
  http::Respond respond;
  std::shared_ptr<RequestTrack> track;

  float elapsed() const { return seconds_since(start); }
};

// Server-sent-event headers. no-cache and x-accel-buffering: no ask caches and a buffering reverse
// proxy in front to pass events on as they come. The relay gets the default usage dialect.
http::Response event_stream(int status, std::unique_ptr<http_client::Body> body, std::string model, bool local,
                      const AppState& state, std::shared_ptr<RequestTrack> track) {
  http::Response response;
  response.status = status;
  response.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
  response.stream = std::make_shared<StreamRelay>(std::move(body), std::move(model), local, state.stats, std::move(track));
  return response;
}

void on_fallback_answer(std::shared_ptr<StreamCall> call, http_client::StreamedResponse answer) {
  int status = answer.head.status;
  // Any 2xx from the fallback is streamed to the client as a remote stream under the requested
  // model.
  if (status >= 200 && status <= 299) {
    log::error(log::kServer, "Fallback to remote succeeded: status={}", http::status_text(status));
    call->respond(event_stream(status, std::move(answer.body), call->plan.requested_model, false, *call->state,
                               call->track));
    return;
  }
  call->track->fail(metrics::FailureKind::HttpStatus);
  // A failed fallback's body is read whole and returned as JSON with the same status.
  drain_body(*call->state->io, std::move(answer.body), call->cancel, [call, status](std::string bytes, bool complete) {
    if (!complete) bytes.clear();  // a body that could not be read whole is answered empty
    log::error(log::kServer, "Fallback to remote failed: status={} body={}", http::status_text(status), utf8_lossy(bytes));
    call->respond(http::Response::json(status, std::move(bytes)));
  });
}

// The local model had no room: send the client's whole conversation to the remote upstream of
// the requested model, everything else as it went to the local model.
void fall_back_to_remote(std::shared_ptr<StreamCall> call) {
  // The track is switched to remote before the origin check, so even a refused fallback is
  // recorded as routed remote.
  UpstreamCall upstream = fallback_call(call->plan);
  call->track->set_remote(call->plan.requested_model);
  // The fallback would spend a configured key: not for a page that may not use it.
  if (upstream.auth_source == AuthSource::UpstreamConfig && !call->plan.origin_may_use_key) {
    log::info(log::kServer, "Refused: page origin {} may not use the configured key (model={})",
              log::clip(*call->plan.page_origin), log::clip(call->plan.requested_model));
    call->respond(error_response(forbidden_origin(call->plan)));
    return;
  }
  log::error(log::kServer, "Fallback request: url={} model={} auth_source={}",
             http_client::display_url(upstream.request.url), call->plan.requested_model,
             auth_source_label(upstream.auth_source));
  // The StreamCall is captured by shared pointer, which keeps state, plan and respond alive until
  // the answer arrives.
  call->state->upstream_client->send_streaming(std::move(upstream.request), call->cancel, [call](auto result) mutable {
    if (call->cancel->fired()) return;  // what arrived as the client left is dropped here
    // A transport failure before any head is answered as an upstream error.
    if (!result) {
      call->track->fail(result.error());
      call->respond(error_response(AppError::upstream("Fallback to remote failed: " + result.error().description)));
      return;
    }
    on_fallback_answer(std::move(call), std::move(result).value());
  });
}

// Failure before any head: the track records the client error. For a remote call the log also
// carries the body size and the debug text, and a TCP probe of the target's address is started.
void on_call_failed(const StreamCall& call, const http_client::ClientError& e) {
  call.track->fail(e);
  if (call.plan.local()) {
    log::error(log::kServer, "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
               call.plan.requested_model, call.elapsed(), e.connect, e.timeout, http_client::describe_error_chain(e));
  } else {
    log::error(log::kServer,
               "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
               "decode={}): {} | debug: {}",
               call.plan.requested_model, call.elapsed(), call.plan.body_bytes, e.connect, e.timeout, e.body,
               e.decode, http_client::describe_error_chain(e), e.debug);
    tcp_probe(*call.state->io, probe_address(call.plan.target.url));
  }
  call.respond(error_response(AppError::upstream("Failed to call upstream: " + e.description)));
}

// The local model answered 400: a context overflow goes to the remote upstream, anything else
// goes back to the client as it came.
void on_local_refusal(std::shared_ptr<StreamCall> call, int status, std::unique_ptr<http_client::Body> body) {
  // The body is read whole because the overflow decision needs its text. An incomplete read
  // becomes an empty body, and that empty text is what is_context_overflow sees.
  drain_body(*call->state->io, std::move(body), call->cancel, [call, status](std::string bytes, bool complete) {
    if (!complete) bytes.clear();
    std::string text = utf8_lossy(bytes);
    log::error(log::kServer, "Local LLM 400 (model={}): {}", call->plan.requested_model, text);
    if (is_context_overflow(status, text)) {
      log::error(log::kServer, "Context overflow — falling back to remote for model={}", call->plan.requested_model);
      fall_back_to_remote(call);
      return;
    }
    call->track->fail(metrics::FailureKind::HttpStatus);
    call->respond(http::Response::json(status, std::move(bytes)));
  });
}

// Only a local 400 is diverted. Every other status, 2xx or not, is relayed as an event stream with
// that status, and a non-2xx one is also marked failed on the track.
void on_head(std::shared_ptr<StreamCall> call, http_client::StreamedResponse answer) {
  int status = answer.head.status;
  const bool local = call->plan.local();
  if (local && status == 400) return on_local_refusal(std::move(call), status, std::move(answer.body));
  if (status < 200 || status > 299) {
    log::error(log::kServer, "Stream upstream returned non-2xx: {} (model={} local={})", http::status_text(status),
               call->plan.requested_model, local);
    call->track->fail(metrics::FailureKind::HttpStatus);
  }
  // The upstream's x-request-id is kept only when the access log is on.
  if (call->track->access_log()) {
    if (auto id = http::find_header(answer.head.headers, "x-request-id")) call->track->set_request_id(*id);
  }
  // A local stream is named after the configured local model, not after the model the client asked
  // for.
  std::string model = local ? call->state->config.llm.model : call->plan.requested_model;
  call->respond(event_stream(status, std::move(answer.body), std::move(model), local, *call->state, call->track));
}

}  // namespace

void handle_streaming(std::shared_ptr<const AppState> state, ChatPlan plan, std::shared_ptr<CancelSignal> cancel,
                      http::Respond respond, std::shared_ptr<RequestTrack> track) {
  auto call = std::make_shared<StreamCall>();
  call->state = state;
  call->cancel = cancel;
  call->respond = std::move(respond);
  call->track = std::move(track);

  // Counted once here, whatever happens to the call afterwards.
  state->stats->write([&](ProxyStats& s) {
    if (plan.local()) {
      s.record_local_stream_start(state->config.llm.model);
    } else {
      s.record_remote_stream_start(plan.requested_model);
    }
  });

  call->start = std::chrono::steady_clock::now();
  // The call is moved out before the plan moves into StreamCall, so the plan kept there no longer
  // holds its request.
  http_client::Request outgoing = std::move(plan.call);
  call->plan = std::move(plan);
  state->upstream_client->send_streaming(std::move(outgoing), std::move(cancel), [call](auto result) mutable {
    if (call->cancel->fired()) return;  // what arrived as the client left is dropped here
    if (!result) return on_call_failed(*call, result.error());
    on_head(std::move(call), std::move(result).value());
  });
}

}  // namespace korvalin::proxy
