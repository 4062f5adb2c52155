#include "proxy/chat_handler.h"

#include <boost/asio/post.hpp>

#include <chrono>

#include "log/log.h"
#include "routing/classifier.h"
#include "routing/route.h"
#include "proxy/chat_headers.h"
#include "proxy/elapsed.h"
#include "proxy/error_response.h"
#include "proxy/local_model.h"
#include "proxy/message_size.h"
#include "http/status.h"
#include "proxy/streaming.h"
#include "proxy/upstream.h"
#include "proxy/usage.h"
#include "util/utf8.h"

namespace korvalin::proxy {

namespace {

// What a non-streamed remote forward remembers while the call is out.
struct Forward {
  std::shared_ptr<const AppState> state;
  std::string model;  // the requested model: log lines and per-model statistics
  bool bypass = false;
  std::uint64_t body_bytes = 0;
  std::chrono::steady_clock::time_point start;
  http::Respond respond;

  float elapsed() const { return seconds_since(start); }
};

void on_forward_failed(const Forward& f, const http_client::ClientError& e) {
  if (!f.bypass) {
    log::error(log::kServer,
               "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
               f.model, f.elapsed(), f.body_bytes, e.connect, e.timeout, http_client::describe_error_chain(e));
  }
  f.respond(error_response(AppError::upstream("Failed to call upstream: " + e.description)));
}

void count_forward(const Forward& f, const std::optional<TokenUsage>& usage) {
  if (f.bypass) {
    // A bypassed answer is counted even when it is not JSON, with no tokens.
    std::uint64_t prompt = usage ? usage->prompt.value_or(0) : 0;
    std::uint64_t completion = usage ? usage->completion.value_or(0) : 0;
    f.state->stats->write([&](ProxyStats& s) {
      s.record_bypass_request(f.model);
      s.remote_input_tokens += prompt;
      s.remote_output_tokens += completion;
      ModelStats& entry = s.model(f.model);
      entry.input_tokens += prompt;
      entry.output_tokens += completion;
    });
    return;
  }
  if (!usage) return;
  f.state->stats->write([&](ProxyStats& s) {
    s.record_remote_completion(f.model, usage->prompt.value_or(0), usage->completion.value_or(0));
  });
}

void on_forward_answer(const Forward& f, http_client::FullResponse answer) {
  if (answer.body_error) {
    f.respond(error_response(AppError::upstream("Failed to read upstream response: " + answer.body_error->description)));
    return;
  }
  std::string text = utf8_lossy(answer.body);
  count_forward(f, read_usage(text));
  http::Response response = http::Response::json(answer.head.status, std::move(text));
  if (!f.bypass) {
    log::info(log::kServer, "Non-stream complete (model={} elapsed={:.1f}s status={})", f.model, f.elapsed(),
              http::status_text(answer.head.status));
    for (const auto& [name, value] : answer.head.headers) {
      if (name == "x-request-id") {
        response.headers.emplace_back("x-korvalin-request-id", value);
        break;
      }
    }
  }
  f.respond(std::move(response));
}

// Routed and bypass forwarding of a non-streamed request to its remote upstream.
void forward_to_remote(std::shared_ptr<const AppState> state, const wire::ChatCompletionRequest& request,
                       const std::optional<std::string>& authorization, bool bypass, http::Respond respond) {
  Forward f;
  f.model = request.model;
  f.bypass = bypass;
  UpstreamTarget target = resolve_upstream(state->config, f.model);
  if (!bypass) f.body_bytes = body_size_estimate(request.messages);
  f.start = std::chrono::steady_clock::now();
  UpstreamCall call = build_upstream_call(target, request, authorization);
  f.state = state;
  f.respond = std::move(respond);
  state->upstream_client->send(std::move(call.request), [f = std::move(f)](auto result) mutable {
    // Decoding and parsing a large answer is kept off the client's own strand.
    auto* io = f.state->io;
    boost::asio::post(*io, [f = std::move(f), result = std::move(result)]() mutable {
      if (!result) return on_forward_failed(f, result.error());
      on_forward_answer(f, std::move(result).value());
    });
  });
}

}  // namespace

void handle_chat_completions(std::shared_ptr<const AppState> state, const http::Headers& headers,
                             wire::ChatCompletionRequest request, http::Respond respond) {
  auto authorization = client_authorization(headers);
  state->requests_processed->write([](std::uint64_t& n) { ++n; });
  bool bypass = bypass_requested(headers);
  log::info(log::kServer, "Chat completion request: model={}, messages={}, stream={}, bypass={}", request.model,
            request.messages.size(), request.is_streaming(), bypass);

  if (request.is_streaming()) {
    // A streamed request is routed like any other, bypass or not.
    handle_streaming(std::move(state), std::move(request), std::move(authorization), std::move(respond));
    return;
  }
  if (bypass) {
    forward_to_remote(std::move(state), request, authorization, true, std::move(respond));
    return;
  }
  auto classification = routing::classify_intent(request.messages);
  auto outcome = routing::decide_route(request, classification, state->config, routing::RouteCaller::NonStream);
  switch (outcome.decision) {
    case routing::RouteDecision::LocalAsRequested:
      call_local_model(std::move(state), std::move(request), std::move(respond));
      return;
    case routing::RouteDecision::LocalFast:
      request.messages = std::move(outcome.fitted);
      request.model = state->config.llm.model;
      call_local_model(std::move(state), std::move(request), std::move(respond));
      return;
    case routing::RouteDecision::Remote:
      forward_to_remote(std::move(state), request, authorization, false, std::move(respond));
      return;
  }
}

}  // namespace korvalin::proxy
