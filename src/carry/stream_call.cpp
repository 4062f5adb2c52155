#include "carry/stream_call.h"

#include <chrono>

#include "http_client/url_display.h"
#include "log/clip.h"
#include "log/log.h"
#include "carry/read_whole.h"
#include "carry/elapsed.h"
#include "carry/error_response.h"
#include "carry/guard_step.h"
#include "plan/client_keys.h"
#include "plan/header_relay.h"
#include "carry/probe.h"
#include "http/status.h"
#include "carry/stream_relay.h"
#include "carry/translated_answer.h"
#include "carry/translated_stream.h"
#include "carry/whole_answer.h"
#include "util/utf8.h"

namespace korvalin::carry {

namespace {

// What one streamed request keeps while its call is out.
struct StreamCall {
  std::shared_ptr<const AppState> state;
  std::string model;  // as the client named it
  bool local = false;
  std::uint64_t body_bytes = 0;  // for the failure line
  std::string target_url;        // the remote base URL, probed after a failed connect
  usage::Dialect dialect = usage::Dialect::Chat;  // how the stream reports usage
  plan::PageOrigin page;
  // What a context overflow of the local model sends instead; empty where there is none.
  plan::Fallback fallback;
  // A local answer to a request translated into chat completions goes back in the client's API.
  plan::AnswerTranslation translation;
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<CancelSignal> cancel;  // the client left: every step stops
  http::Respond respond;
  std::shared_ptr<RequestTrack> track;  // the request's record

  float elapsed() const { return seconds_since(start); }
};

// The answer to a streamed request, relayed as it comes. An event stream goes out with the
// stream headers; any other answer (an error, a JSON body) keeps its own content type.
http::Response relayed_stream(int status, http_client::Headers upstream, std::unique_ptr<http_client::Body> body,
                              std::string model, usage::Dialect dialect, const StreamCall& call) {
  http::Response response;
  response.status = status;
  const bool event_stream = plan::is_event_stream(status, upstream);
  if (event_stream) {
    response.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
  }
  plan::add_upstream_headers(std::move(upstream), event_stream, response.headers);
  response.stream = std::make_shared<StreamRelay>(std::move(body), std::move(model), dialect, call.track);
  return response;
}

// A local chat stream translated into the client's API: always an event stream, whatever the
// local server called its answer.
http::Response translated_stream(std::unique_ptr<http_client::Body> body, std::string model, const StreamCall& call) {
  http::Response response;
  response.status = 200;
  response.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
  response.stream = std::make_shared<TranslatedStream>(std::move(body), call.translation, std::move(model), call.track);
  return response;
}

void on_fallback_answer(std::shared_ptr<StreamCall> call, http_client::StreamedResponse answer) {
  int status = answer.head.status;
  if (status >= 200 && status <= 299) {
    log::error(log::kServer, "Fallback to remote succeeded: status={}", http::status_text(status));
    call->respond(relayed_stream(status, std::move(answer.head.headers), std::move(answer.body), call->model,
                                 call->fallback.dialect, *call));
    return;
  }
  call->track->fail(metrics::FailureKind::HttpStatus);
  read_whole(*call->state->io, std::move(answer.body), call->cancel, call->state->whole_answers,
             [call, status, headers = std::move(answer.head.headers)](std::string bytes, bool complete,
                                                                      MemoryCeiling::Share share) mutable {
               // A body that could not be read whole is answered empty.
               log::error(log::kServer, "Fallback to remote failed: status={} body={}", http::status_text(status),
                          complete ? utf8_lossy(bytes) : std::string());
               http::Response response = plan::relayed_response(status, std::move(headers), std::move(bytes));
               keep_until_sent(response, std::move(share));
               call->respond(std::move(response));
             });
}

// The local model had no room: send the client's whole conversation to the remote upstream of
// the requested model, everything else as it went to the local model.
void fall_back_to_remote(std::shared_ptr<StreamCall> call) {
  plan::UpstreamCall upstream = call->fallback.call();
  call->track->fell_back();
  call->track->set_remote(call->model);
  // The fallback would spend a configured key: not for a page that may not use it.
  if (upstream.auth_source == plan::AuthSource::UpstreamConfig && !call->page.allowed) {
    call->respond(error_response(plan::refuse_for_origin(*call->page.origin, call->model, plan::Guarded::ConfiguredKey)));
    return;
  }
  if (!call->track->record().client_name.empty()) {
    if (auto refusal = plan::keyed_call_refusal(upstream.auth_source, call->model)) {
      call->respond(error_response(*refusal));
      return;
    }
  }
  GuardStep step = guard_call(call->state->guard.get(), upstream.request, call->model, *call->track);
  if (step.refusal) {
    call->respond(error_response(*step.refusal));
    return;
  }
  if (step.header) call->respond = with_guard_header(std::move(call->respond), std::move(*step.header));
  log::error(log::kServer, "Fallback request: url={} model={} auth_source={}",
             http_client::display_url(upstream.request.url), call->model,
             plan::auth_source_label(upstream.auth_source));
  call->state->upstream_client->send_streaming(std::move(upstream.request), call->cancel, [call](auto result) mutable {
    if (call->cancel->fired()) return;  // what arrived as the client left is dropped here
    if (!result) {
      call->track->fail(result.error());
      call->respond(error_response(AppError::upstream("Fallback to remote failed: " + result.error().description)));
      return;
    }
    on_fallback_answer(std::move(call), std::move(result).value());
  });
}

void on_call_failed(const StreamCall& call, const http_client::ClientError& e) {
  call.track->fail(e);
  if (call.local) {
    log::error(log::kServer, "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
               call.model, call.elapsed(), e.connect, e.timeout, http_client::describe_error_chain(e));
  } else {
    log::error(log::kServer,
               "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
               "decode={}): {} | debug: {}",
               call.model, call.elapsed(), call.body_bytes, e.connect, e.timeout, e.body,
               e.decode, http_client::describe_error_chain(e), e.debug);
    tcp_probe(*call.state->io, probe_address(call.target_url));
  }
  call.respond(error_response(AppError::upstream("Failed to call upstream: " + e.description)));
}

// The local model answered 400, or a translated call an error: a context overflow goes to the
// remote upstream, anything else goes back to the client, as it came or in its API's shape.
void on_local_refusal(std::shared_ptr<StreamCall> call, http_client::StreamedResponse answer) {
  const int status = answer.head.status;
  read_whole(*call->state->io, std::move(answer.body), call->cancel, call->state->whole_answers,
             [call, status, headers = std::move(answer.head.headers)](std::string bytes, bool complete,
                                                                      MemoryCeiling::Share share) mutable {
               // A body that could not be read whole comes empty.
               const std::string text = complete ? utf8_lossy(bytes) : std::string();
               log::error(log::kServer, "Local LLM {} (model={}): {}", status, call->model, text);
               if (call->fallback && call->fallback.applies(status, text)) {
                 log::error(log::kServer, "Context overflow — falling back to remote for model={}", call->model);
                 fall_back_to_remote(call);
                 return;
               }
               if (call->translation) {
                 call->track->fail(metrics::FailureKind::HttpStatus);
                 return call->respond(translated_error(call->translation, status, local_error_message(status, text)));
               }
               http::Response response = plan::relayed_response(status, std::move(headers), std::move(bytes));
               keep_until_sent(response, std::move(share));
               call->respond(std::move(response));
             });
}

void on_head(std::shared_ptr<StreamCall> call, http_client::StreamedResponse answer) {
  int status = answer.head.status;
  const bool local = call->local;
  // Only a plan with a fallback (a local call) retries after a local refusal; a translated call's
  // errors are answered in the client's API.
  const bool success = status >= 200 && status <= 299;
  if (local && call->translation && !success) return on_local_refusal(std::move(call), std::move(answer));
  if (local && status == 400 && call->fallback) return on_local_refusal(std::move(call), std::move(answer));
  if (status < 200 || status > 299) {
    log::error(log::kServer, "Stream upstream returned non-2xx: {} (model={} local={})", http::status_text(status),
               call->model, local);
    call->track->fail(metrics::FailureKind::HttpStatus);
  }
  if (call->track->access_log()) {
    if (auto id = plan::upstream_request_id(answer.head.headers)) call->track->set_request_id(*id);
  }
  std::string model = local ? call->state->config.llm.model : call->model;
  if (local && call->translation) return call->respond(translated_stream(std::move(answer.body), std::move(model), *call));
  call->respond(relayed_stream(status, std::move(answer.head.headers), std::move(answer.body), std::move(model),
                               call->dialect, *call));
}

// Notes the stream's start, once here whatever happens to the call afterwards, and sends it.
void start_stream(std::shared_ptr<StreamCall> call, http_client::Request outgoing) {
  const AppState& state = *call->state;
  call->track->stream_sent();
  call->start = std::chrono::steady_clock::now();
  auto cancel = call->cancel;
  state.upstream_client->send_streaming(std::move(outgoing), std::move(cancel), [call](auto result) mutable {
    if (call->cancel->fired()) return;  // what arrived as the client left is dropped here
    if (!result) return on_call_failed(*call, result.error());
    on_head(std::move(call), std::move(result).value());
  });
}

}  // namespace

void send_streamed(std::shared_ptr<const AppState> state, plan::CallPlan plan, std::shared_ptr<CancelSignal> cancel,
                   http::Respond respond, std::shared_ptr<RequestTrack> track) {
  auto call = std::make_shared<StreamCall>();
  call->state = std::move(state);
  call->cancel = std::move(cancel);
  call->respond = std::move(respond);
  call->track = std::move(track);
  call->model = std::move(plan.requested_model);
  call->local = plan.local;
  call->body_bytes = plan.body_bytes;
  call->target_url = std::move(plan.target.url);
  call->dialect = plan.dialect;
  call->page = std::move(plan.page);
  call->fallback = std::move(plan.fallback);
  call->translation = std::move(plan.translation);
  start_stream(std::move(call), std::move(plan.call));
}

}  // namespace korvalin::carry
