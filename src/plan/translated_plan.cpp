#include "plan/translated_plan.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "config/local_names.h"
#include "log/log.h"
#include "routing/classifier.h"
#include "routing/route.h"
#include "translate/messages_request.h"
#include "translate/responses_request.h"
#include "translate/token_estimate.h"
#include "wire/chat_request.h"

namespace korvalin::plan {

namespace {

Result<translate::ChatCall, wire::DecodeRefusal> to_chat(api::Endpoint endpoint, std::string_view body,
                                                         std::string_view model) {
  if (endpoint == api::Endpoint::Responses) return translate::responses_to_chat(body, model);
  return translate::messages_to_chat(body, model);
}

http::Response token_estimate(std::uint64_t tokens) {
  http::Response response = http::Response::json(200, fmt::format(R"({{"input_tokens":{}}})", tokens));
  response.headers.emplace_back(kTokenCountHeader, kTokenCountEstimate);
  return response;
}

// The translated call when the router sends it to the local model as a fast intent: under
// llm.model, with the conversation trimmed to the local budget. Nothing when it stays remote.
std::optional<translate::ChatCall> route_by_intent(const Config& config, translate::ChatCall call, bool streamed,
                                                   WantLine want, CallPlan& plan) {
  if (call.dropped > 0) return std::nullopt;
  auto decoded = wire::decode_chat_request(call.body);
  if (!decoded) return std::nullopt;
  wire::ChatCompletionRequest& chat = decoded.value();
  if (chat.tools && !chat.tools->empty()) return std::nullopt;
  const auto caller = streamed ? routing::RouteCaller::Stream : routing::RouteCaller::NonStream;
  routing::RouteOutcome outcome =
      routing::decide_route(chat, routing::classify_intent(chat.messages), config, caller);
  if (outcome.line && (!want || want(outcome.line->level))) {
    plan.lines.push_back({outcome.line->level, log::kServer, std::move(outcome.line->text)});
  }
  if (outcome.decision != routing::RouteDecision::LocalFast) return std::nullopt;
  const bool trimmed = outcome.fitted.size() != chat.messages.size();
  chat.messages = std::move(outcome.fitted);
  chat.model = config.llm.model;
  call.body = wire::encode_chat_request(chat);
  if (trimmed) call.input_estimate = translate::estimate_tokens(call.body);
  return call;
}

}  // namespace

bool translated_locally(const LlmConfig& llm, api::Endpoint endpoint) {
  switch (endpoint) {
    case api::Endpoint::Responses: return true;
    case api::Endpoint::Messages:
    case api::Endpoint::CountTokens: return !local_messages_native(llm);
    default: return false;
  }
}

bool plan_translated(const Config& config, api::Endpoint endpoint, const wire::PassthroughRequest& request,
                     std::string_view body, WantLine want, CallPlan& plan) {
  const bool by_name = plan.local;
  // By intent: chat requests only, never count_tokens, and never for a page that may not spend
  // the local model.
  if (!by_name && (endpoint == api::Endpoint::CountTokens || !plan.page.allowed)) return false;
  // Nor for a request that declares tools (its turns cannot be trimmed without breaking tool
  // pairs), nor when no intent is answered locally: told from what was decoded already, so a
  // coding agent's remote call is not translated only to be sent as it came.
  if (!by_name && (request.declares_tools || config.routing.fast_local_intents.empty())) return false;
  const std::string_view sent_model = by_name ? local_model_name(config.llm, request.model) : request.model;
  auto translated = to_chat(endpoint, body, sent_model);
  if (!translated) {
    if (!by_name) return false;  // not for the local model to refuse: it goes as it came
    plan.refusal = AppError::make(AppError::Kind::InvalidRequest, std::move(translated.error().message));
    return true;
  }
  translate::ChatCall call = std::move(translated.value());
  if (!by_name) {
    auto routed = route_by_intent(config, std::move(call), plan.streamed, want, plan);
    if (!routed) return false;
    call = std::move(*routed);
    plan.local = true;
  }
  const api::EndpointInfo& info = api::endpoint_info(endpoint);
  if (call.dropped > 0 && (!want || want(log::Level::Debug))) {
    plan.lines.push_back({log::Level::Debug, log::kServer,
                          fmt::format("{} request for the local model: {} part(s) it cannot take left out",
                                      info.name, call.dropped)});
  }
  if (endpoint == api::Endpoint::CountTokens) {
    plan.answer = token_estimate(call.input_estimate);
    return true;
  }
  plan.call.url = config.llm.endpoint;
  plan.call.headers.emplace_back("content-type", "application/json");
  plan.call.body = std::move(call.body);
  plan.dialect = usage::Dialect::Chat;
  plan.translation.api = endpoint == api::Endpoint::Responses ? AnswerApi::Responses : AnswerApi::Messages;
  plan.translation.model = request.model;
  plan.translation.input_estimate = call.input_estimate;
  plan.translation.custom_tools = std::move(call.custom_tools);
  return true;
}

}  // namespace korvalin::plan
