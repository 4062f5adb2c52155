#include "carry/whole_call.h"

#include <chrono>

#include "http/status.h"
#include "log/log.h"
#include "carry/elapsed.h"
#include "carry/error_response.h"
#include "plan/header_relay.h"
#include "carry/translated_answer.h"
#include "carry/whole_answer.h"
#include "usage/read_body.h"
#include "util/utf8.h"

namespace korvalin::carry {

namespace {

// What a non-streamed call remembers while it is out.
struct WholeCall {
  std::shared_ptr<const AppState> state;
  std::string model;  // the requested model; llm.model for a local call
  bool local = false;
  bool bypass = false;
  std::uint64_t body_bytes = 0;
  usage::Dialect dialect = usage::Dialect::Chat;
  // A local answer to a request translated into chat completions goes back in the client's API.
  plan::AnswerTranslation translation;
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<CancelSignal> cancel;
  http::Respond respond;
  std::shared_ptr<RequestTrack> track;

  float elapsed() const { return seconds_since(start); }
};

void on_call_failed(const WholeCall& c, const http_client::ClientError& e) {
  c.track->fail(e);
  if (c.local) {
    log::error(log::kServer, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", c.model,
               c.elapsed(), e.connect, e.timeout, http_client::describe_error_chain(e));
    return c.respond(error_response(AppError::upstream("Failed to call local LLM: " + e.description)));
  }
  if (!c.bypass) {
    log::error(log::kServer,
               "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
               c.model, c.elapsed(), c.body_bytes, e.connect, e.timeout, http_client::describe_error_chain(e));
  }
  c.respond(error_response(AppError::upstream("Failed to call upstream: " + e.description)));
}

// The head came but the body did not: cut short, timed out, undecodable, or past the ceiling
// whole answers share.
void on_body_failed(const WholeCall& c, int status, const http_client::ClientError& e) {
  c.track->fail(e);
  const std::size_t ceiling = ceiling_bytes(c.state->whole_answers);
  if (c.local) {
    log::error(log::kServer, "Local LLM body failed (model={} elapsed={:.1f}s status={} timeout={} decode={}): {}",
               c.model, c.elapsed(), http::status_text(status), e.timeout, e.decode,
               http_client::describe_error_chain(e));
    return c.respond(whole_body_failure(e, "Failed to read local LLM response: ", ceiling));
  }
  if (!c.bypass) {
    log::error(log::kServer,
               "Non-stream body failed (model={} elapsed={:.1f}s status={} body_bytes=~{} timeout={} decode={}): {}",
               c.model, c.elapsed(), http::status_text(status), c.body_bytes, e.timeout, e.decode,
               http_client::describe_error_chain(e));
  }
  c.respond(whole_body_failure(e, "Failed to read upstream response: ", ceiling));
}

// A remote answer names the upstream's request id; read from what is relayed, since a value
// holding CR, LF or NUL is not, and names nothing.
void show_request_id(const WholeCall& c, http::Response& response) {
  auto id = plan::upstream_request_id(response.headers);
  if (!id) return;
  c.track->set_request_id(*id);
  std::string value(*id);
  response.headers.emplace_back("x-korvalin-request-id", std::move(value));
}

void on_answer(const WholeCall& c, http_client::FullResponse answer) {
  if (answer.body_error) return on_body_failed(c, answer.head.status, *answer.body_error);
  const int status = answer.head.status;
  // A valid body is kept as it came, not copied: this string is the one copy of the answer.
  std::string text = utf8_lossy(std::move(answer.body));
  c.track->whole_answer(usage::read_body(text, c.dialect), c.bypass);
  if (status < 200 || status > 299) c.track->fail(metrics::FailureKind::HttpStatus);
  http::Response response = c.translation
                                ? translated_answer(c.translation, status, text, c.model)
                                : plan::relayed_response(status, std::move(answer.head.headers), std::move(text));
  keep_until_sent(response, std::move(answer.share));
  if (c.local) {
    log::info(log::kServer, "Local LLM complete (model={} elapsed={:.1f}s)", c.model, c.elapsed());
  } else if (!c.bypass) {
    log::info(log::kServer, "Non-stream complete (model={} elapsed={:.1f}s status={})", c.model, c.elapsed(),
              http::status_text(status));
    show_request_id(c, response);
  }
  c.respond(std::move(response));
}

}  // namespace

void send_whole(std::shared_ptr<const AppState> state, plan::CallPlan plan, std::shared_ptr<CancelSignal> cancel,
                http::Respond respond, std::shared_ptr<RequestTrack> track) {
  WholeCall c;
  c.local = plan.local;
  c.model = c.local ? state->config.llm.model : std::move(plan.requested_model);
  c.state = state;
  c.bypass = plan.bypass;
  c.body_bytes = plan.body_bytes;
  c.dialect = plan.dialect;
  c.translation = std::move(plan.translation);
  c.start = std::chrono::steady_clock::now();
  c.cancel = cancel;
  c.respond = std::move(respond);
  c.track = std::move(track);
  // The client delivers its answer through the io_context, off its own strand, so decoding and
  // parsing a large answer happens right here.
  state->upstream_client->send(std::move(plan.call), std::move(cancel), [c = std::move(c)](auto result) {
    if (c.cancel->fired()) return;  // an answer that arrived as its client left: nobody receives it
    if (!result) return on_call_failed(c, result.error());
    on_answer(c, std::move(result).value());
  });
}

}  // namespace korvalin::carry
