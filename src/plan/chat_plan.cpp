#include "plan/chat_plan.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "config/local_names.h"
#include "log/clip.h"
#include "log/log.h"
#include "plan/page_origin.h"
#include "plan/chat_headers.h"
#include "routing/classifier.h"
#include "routing/message_text.h"
#include "routing/route.h"

namespace korvalin::plan {

namespace {

std::uint64_t body_size_estimate(const std::vector<wire::ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) total += routing::message_text_size(m.content);
  return total;
}

// Takes the router's decision into the plan: its line, its route and the request as it goes there.
void apply_route(routing::RouteOutcome outcome, const Config& config, WantLine want, ChatPlan& plan) {
  if (outcome.line && (!want || want(outcome.line->level))) plan.lines.push_back({outcome.line->level, log::kServer, std::move(outcome.line->text)});
  switch (outcome.decision) {
    case routing::RouteDecision::LocalAsRequested:
      plan.route = ChatRoute::LocalAsRequested;
      plan.sent.model = local_model_name(config.llm, plan.sent.model);
      return;
    case routing::RouteDecision::LocalFast:
      plan.route = ChatRoute::LocalFast;
      plan.original_messages = std::exchange(plan.sent.messages, std::move(outcome.fitted));
      plan.sent.model = config.llm.model;
      return;
    case routing::RouteDecision::Remote:
      plan.route = ChatRoute::Remote;
      return;
  }
}

// The local model gets neither the client's credential nor a user agent.
http_client::Request local_call(const Config& config, const wire::ChatCompletionRequest& request) {
  http_client::Request call;
  call.url = config.llm.endpoint;
  call.headers.emplace_back("content-type", "application/json");
  call.body = wire::encode_chat_request(request);
  return call;
}

}  // namespace

ChatPlan plan_chat(const Config& config, const http::Headers& headers, wire::ChatCompletionRequest request,
                   WantLine want) {
  ChatPlan plan;
  plan.streamed = request.is_streaming();
  plan.requested_model = request.model;
  plan.client_authorization = client_authorization(headers);
  plan.page = page_origin(config, headers);
  const bool bypass = bypass_requested(headers);
  if (!want || want(log::Level::Info)) {
    plan.lines.push_back({log::Level::Info, log::kServer,
                          fmt::format("Chat completion request: model={}, messages={}, stream={}, bypass={}",
                                      request.model, request.messages.size(), plan.streamed, bypass)});
  }
  plan.sent = std::move(request);

  // Only a non-streamed request can skip routing; a streamed one is routed bypass or not.
  if (bypass && !plan.streamed) {
    plan.route = ChatRoute::Bypass;
  } else if (!plan.page.allowed && !names_local_model(config.llm, plan.sent.model)) {
    // The local model is not spent for this page, so its request is not classified for it.
    plan.route = ChatRoute::Remote;
  } else {
    auto classification = routing::classify_intent(plan.sent.messages);
    auto caller = plan.streamed ? routing::RouteCaller::Stream : routing::RouteCaller::NonStream;
    apply_route(routing::decide_route(plan.sent, classification, config, caller), config, want, plan);
  }
  plan.local = plan.route == ChatRoute::LocalAsRequested || plan.route == ChatRoute::LocalFast;
  plan.bypass = plan.route == ChatRoute::Bypass;
  plan.target = resolve_upstream(config, plan.requested_model);
  // Asked for so that the relay can count the tokens; a client's own choice stands, and an
  // upstream that refuses the member is not asked (the local model always is).
  if (plan.streamed && !plan.sent.stream_options && (plan.local || plan.target.stream_usage)) {
    plan.sent.stream_options = wire::StreamOptions{true};
    plan.usage_asked = true;
  }

  if (plan.local) {
    plan.call = local_call(config, plan.sent);
    return plan;
  }
  if (plan.route == ChatRoute::Remote) plan.body_bytes = body_size_estimate(plan.sent.messages);
  UpstreamCall upstream = build_upstream_call(plan.target, plan.sent, plan.client_authorization);
  plan.call = std::move(upstream.request);
  plan.auth_source = upstream.auth_source;
  return plan;
}

bool is_context_overflow(int status, std::string_view body) {
  return status == 400 && (body.find("exceed") != std::string_view::npos ||
                           body.find("context") != std::string_view::npos);
}

UpstreamCall fallback_call(const ChatPlan& plan) {
  wire::ChatCompletionRequest record = plan.sent;
  record.model = plan.requested_model;
  if (plan.original_messages) record.messages = *plan.original_messages;
  if (plan.usage_asked && !plan.target.stream_usage) record.stream_options.reset();
  return build_upstream_call(plan.target, record, plan.client_authorization);
}

CallPlan to_call_plan(ChatPlan plan) {
  if (plan.local) {
    // What the retry needs, kept apart from the call plan that is moved on.
    auto retry = std::make_shared<ChatPlan>();
    retry->requested_model = plan.requested_model;
    retry->target = plan.target;
    retry->sent = std::move(plan.sent);
    retry->original_messages = std::move(plan.original_messages);
    retry->usage_asked = plan.usage_asked;
    retry->client_authorization = std::move(plan.client_authorization);
    plan.fallback.applies = is_context_overflow;
    plan.fallback.call = [retry = std::move(retry)] { return fallback_call(*retry); };
  }
  return CallPlan(std::move(plan));
}

}  // namespace korvalin::plan
