#include "proxy/remote_forward.h"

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

// What a non-streamed remote forward remembers while the call is out.
struct Forward {
  std::shared_ptr<const AppState> state;
  std::string model;  // the requested model: log lines and per-model statistics
  bool bypass = false;
  std::uint64_t body_bytes = 0;
  usage::Dialect dialect = usage::Dialect::Chat;
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<CancelSignal> cancel;
  http::Respond respond;
  std::shared_ptr<RequestTrack> track;

  float elapsed() const { return seconds_since(start); }
};

void on_forward_failed(const Forward& f, const http_client::ClientError& e) {
  f.track->fail(e);
  if (!f.bypass) {
    log::error(log::kServer,
               "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
               f.model, f.elapsed(), f.body_bytes, e.connect, e.timeout, http_client::describe_error_chain(e));
  }
  f.respond(error_response(AppError::upstream("Failed to call upstream: " + e.description)));
}

void count_forward(const Forward& f, const std::optional<usage::Usage>& usage) {
  if (f.bypass) {
    // A bypassed answer is counted even when it is not JSON, with no tokens.
    std::uint64_t prompt = usage ? usage->input.value_or(0) : 0;
    std::uint64_t completion = usage ? usage->output.value_or(0) : 0;
    const DetailTokens details = usage ? DetailTokens::of(*usage) : DetailTokens{};
    f.state->stats->write([&](ProxyStats& s) {
      s.record_bypass_request(f.model);
      s.remote_input_tokens += prompt;
      s.remote_output_tokens += completion;
      s.remote_details.add(details);
      ModelStats& entry = s.model(f.model);
      entry.input_tokens += prompt;
      entry.output_tokens += completion;
      entry.details.add(details);
    });
    return;
  }
  if (!usage) return;
  f.state->stats->write([&](ProxyStats& s) {
    s.record_remote_completion(f.model, usage->input.value_or(0), usage->output.value_or(0),
                               DetailTokens::of(*usage));
  });
}

// The head came but the body did not: cut short, timed out, undecodable, or past the ceiling
// whole answers share.
void on_body_failed(const Forward& f, int status, const http_client::ClientError& e) {
  f.track->fail(e);
  if (!f.bypass) {
    log::error(log::kServer,
               "Non-stream body failed (model={} elapsed={:.1f}s status={} body_bytes=~{} timeout={} decode={}): {}",
               f.model, f.elapsed(), http::status_text(status), f.body_bytes, e.timeout, e.decode,
               http_client::describe_error_chain(e));
  }
  f.respond(whole_body_failure(e, "Failed to read upstream response: ", ceiling_bytes(f.state->whole_answers)));
}

void on_forward_answer(const Forward& f, http_client::FullResponse answer) {
  if (answer.body_error) return on_body_failed(f, answer.head.status, *answer.body_error);
  // A valid body is kept as it came, not copied: this string is the one copy of the answer.
  std::string text = utf8_lossy(std::move(answer.body));
  const std::optional<usage::Usage> usage = usage::read_body(text, f.dialect);
  count_forward(f, usage);
  if (usage) {
    f.track->record().add_tokens(usage->input.value_or(0), usage->output.value_or(0),
                                 usage->cache_read.value_or(0), usage->cache_write.value_or(0),
                                 usage->reasoning.value_or(0));
  }
  if (answer.head.status < 200 || answer.head.status > 299) f.track->fail(metrics::FailureKind::HttpStatus);
  const int status = answer.head.status;
  http::Response response = relayed_response(status, std::move(answer.head.headers), std::move(text));
  keep_until_sent(response, std::move(answer.share));
  if (!f.bypass) {
    log::info(log::kServer, "Non-stream complete (model={} elapsed={:.1f}s status={})", f.model, f.elapsed(),
              http::status_text(status));
    // Read from what is relayed: a value holding CR, LF or NUL is not, and names nothing.
    if (auto id = upstream_request_id(response.headers)) {
      f.track->set_request_id(*id);
      std::string value(*id);
      response.headers.emplace_back("x-korvalin-request-id", std::move(value));
    }
  }
  f.respond(std::move(response));
}

}  // namespace

void forward_to_remote(std::shared_ptr<const AppState> state, RemoteForward forward,
                       std::shared_ptr<CancelSignal> cancel, http::Respond respond,
                       std::shared_ptr<RequestTrack> track) {
  Forward f;
  f.state = state;
  f.model = std::move(forward.model);
  f.bypass = forward.bypass;
  f.body_bytes = forward.body_bytes;
  f.dialect = forward.dialect;
  f.start = std::chrono::steady_clock::now();
  f.cancel = cancel;
  f.respond = std::move(respond);
  f.track = std::move(track);
  // The client delivers its answer through the io_context, off its own strand, so decoding and
  // parsing a large answer happens right here.
  state->upstream_client->send(std::move(forward.call), std::move(cancel), [f = std::move(f)](auto result) {
    if (f.cancel->fired()) return;  // an answer that arrived as its client left: nobody receives it
    if (!result) return on_forward_failed(f, result.error());
    on_forward_answer(f, std::move(result).value());
  });
}

}  // namespace korvalin::proxy
