/*
 * Decides where a chat request goes. A request naming the local model goes local as asked.
 * Otherwise, a classification whose intent is listed in fast_local_intents, with confidence at or
 * above the threshold, is trimmed to three quarters of the local context and sent local. It falls
 * back to remote when trimming leaves nothing. Only the fast route produces a log line, worded by
 * the caller kind.
 */
#include "routing/route.h"

#include <fmt/format.h>

#include <string_view>

#include "config/local_names.h"
#include "routing/budget.h"
#include "util/ascii.h"

namespace korvalin::routing {

namespace {

bool qualifies_for_fast_route(const IntentClassification& classification, const RoutingConfig& routing) {
  const std::string_view name = intent_name(classification.intent);
  bool listed = false;
  for (const std::string& entry : routing.fast_local_intents) {
    // Names compare in any ASCII case, so a configured "shell" lists the SHELL intent.
    if (ascii::iequals(entry, name)) {
      listed = true;
      break;
    }
  }
  // A NaN on either side compares false, so it never qualifies.
  return listed && classification.confidence >= routing.confidence_threshold;
}

}  // namespace

std::string fast_route_line(RouteCaller caller, const IntentClassification& classification,
                            std::size_t fitted_count, std::size_t request_count) {
  const std::string_view intent = intent_name(classification.intent);
  const float conf = classification.confidence;
  if (caller == RouteCaller::NonStream) {
    // A count of zero means fit_to_local_budget returned nothing, which is the case where
    // decide_route falls back to remote.
    if (fitted_count != 0) {
      return fmt::format("Fast routing (non-stream): intent={} conf={:.2f} \u2192 local LLM, messages {}/{}",
                         intent, conf, fitted_count, request_count);
    }
    return fmt::format(
        "Fast routing (non-stream): intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back",
        intent, conf, request_count);
  }
  if (fitted_count != 0) {
    return fmt::format("Fast routing: intent={} conf={:.2f} \u2192 local LLM, messages {}/{}", intent, conf,
                       fitted_count, request_count);
  }
  return fmt::format(
      "Fast routing: intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back to remote",
      intent, conf, request_count);
}

RouteOutcome decide_route(const wire::ChatCompletionRequest& request,
                          const IntentClassification& classification, const Config& config,
                          RouteCaller caller) {
  // This check comes before the classification is consulted, so a request naming the local model
  // never goes through budget fitting and produces no route line.
  if (names_local_model(config.llm, request.model)) return {RouteDecision::LocalAsRequested, {}, std::nullopt};
  if (!qualifies_for_fast_route(classification, config.routing)) return {RouteDecision::Remote, {}, std::nullopt};

  std::vector<wire::ChatMessage> fitted =
      fit_to_local_budget(request.messages, local_budget(config.llm.max_context));
  RouteLine line{log::Level::Info, fast_route_line(caller, classification, fitted.size(), request.messages.size())};
  // An empty fit still carries its line, so the fallback to remote is logged at Info level.
  if (fitted.empty()) return {RouteDecision::Remote, {}, std::move(line)};
  return {RouteDecision::LocalFast, std::move(fitted), std::move(line)};
}

}  // namespace korvalin::routing
