/*
 * Sends one non-streamed call to the local model and turns its result into the client's answer. If
 * the request was cancelled, the send callback drops the result. Otherwise on_local_answer handles
 * three cases. A failed call becomes an upstream error, and a body that failed to read becomes a
 * whole-body failure. A body read in full is relayed with its upstream status and headers, after
 * its usage has been added to the request record and to the shared statistics.
 */
#include "proxy/local_model.h"

#include <chrono>

#include "http/status.h"
#include "log/log.h"
#include "proxy/elapsed.h"
#include "proxy/error_response.h"
#include "proxy/header_relay.h"
#include "proxy/whole_answer.h"
#include "usage/read_body.h"
#include "util/utf8.h"

namespace korvalin::proxy {

namespace {

void on_local_answer(const AppState& state, const std::string& model, usage::Dialect dialect,
                     std::chrono::steady_clock::time_point start,
                     Result<http_client::FullResponse, http_client::ClientError> result, const http::Respond& respond,
                     RequestTrack& track) {
  if (!result) {
    const auto& e = result.error();
    track.fail(e);
    log::error(log::kServer, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
               seconds_since(start), e.connect, e.timeout, http_client::describe_error_chain(e));
    respond(error_response(AppError::upstream("Failed to call local LLM: " + e.description)));
    return;
  }
  auto& answer = result.value();
  if (answer.body_error) {
    const auto& e = *answer.body_error;
    track.fail(e);
    log::error(log::kServer, "Local LLM body failed (model={} elapsed={:.1f}s status={} timeout={} decode={}): {}",
               model, seconds_since(start), http::status_text(answer.head.status), e.timeout, e.decode,
               http_client::describe_error_chain(e));
    respond(whole_body_failure(e, "Failed to read local LLM response: ", ceiling_bytes(state.whole_answers)));
    return;
  }
  // A valid body is kept as it came, not copied: this string is the one copy of the answer.
  std::string text = utf8_lossy(std::move(answer.body));
  // A non-2xx answer is still relayed as it came, but the track marks it as an HTTP-status
  // failure.
  if (answer.head.status < 200 || answer.head.status > 299) track.fail(metrics::FailureKind::HttpStatus);
  // Usage is counted only when the body yields it, with each missing field counted as zero, in
  // both the request record and the local-model statistics.
  if (auto usage = usage::read_body(text, dialect)) {
    track.record().add_tokens(usage->input.value_or(0), usage->output.value_or(0), usage->cache_read.value_or(0),
                              usage->cache_write.value_or(0), usage->reasoning.value_or(0));
    state.stats->write([&](ProxyStats& s) {
      s.record_local_completion(model, usage->input.value_or(0), usage->output.value_or(0),
                                DetailTokens::of(*usage));
    });
  }
  log::info(log::kServer, "Local LLM complete (model={} elapsed={:.1f}s)", model, seconds_since(start));
  http::Response response = relayed_response(answer.head.status, std::move(answer.head.headers), std::move(text));
  // The answer's share is tied to the response, so that whatever it holds stays alive until the
  // response has been sent.
  keep_until_sent(response, std::move(answer.share));
  respond(std::move(response));
}

}  // namespace

void call_local_model(std::shared_ptr<const AppState> state, std::string model, http_client::Request call,
                      usage::Dialect dialect, std::shared_ptr<CancelSignal> cancel, http::Respond respond,
                      std::shared_ptr<RequestTrack> track) {
  auto start = std::chrono::steady_clock::now();
  // A local copy of the shared client pointer, taken because state itself is moved into the
  // callback in the same call.
  auto client = state->upstream_client;
  // The client delivers its answer through the io_context, off its own strand, so decoding and
  // parsing a large answer happens right here.
  client->send(std::move(call), cancel,
               [state = std::move(state), model = std::move(model), dialect, start, cancel,
                respond = std::move(respond), track = std::move(track)](auto result) {
                 if (cancel->fired()) return;  // an answer that arrived as its client left: not counted
                 on_local_answer(*state, model, dialect, start, std::move(result), respond, *track);
               });
}

}  // namespace korvalin::proxy
