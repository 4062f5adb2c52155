#pragma once
// The endpoints this proxy serves, in one table: the dispatch reads it, the metrics label
// requests by it and the planners read where each one goes upstream. A new endpoint is one row
// here, and the switch over Endpoint in proxy/dispatch.cpp says where it is answered.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "usage/dialect.h"

namespace korvalin::api {

enum class Endpoint : std::uint8_t {
  ChatCompletions,
  Responses,
  Embeddings,
  Completions,
  Messages,
  CountTokens,
  Models,
  Health,
  Stats,
  Metrics,
  Page,     // the page at /, for people
  Summary,  // what the page shows, as JSON
  Other,  // any other path: answered 404, labelled "other" so that the label set stays bounded
};
inline constexpr std::size_t kEndpoints = 13;

struct EndpointInfo {
  std::string_view path;           // served here, exactly: "/v1/responses"; empty for Other
  std::string_view label;          // its metrics label: "responses"
  std::string_view name;           // in log lines: "Responses"
  // Appended to an upstream's base URL: "/responses"; empty for those answered here.
  std::string_view upstream_path;
  // The GenAI operation, as OpenTelemetry names it ("chat", "embeddings", "text_completion");
  // empty for those that call no model.
  std::string_view operation;
  // The local server takes it as it came (an OpenAI-style server next to its chat completions).
  // Responses is not among them (the common local servers lack it), nor Messages (Anthropic's),
  // which a local server takes only where llm.messages says native: the local model answers
  // both through chat completions (plan/translated_plan.h).
  bool local = false;
  // Where its answers report usage (an embeddings or count_tokens answer never streams; its
  // dialect reads a stream an upstream sends anyway as well). Chat for those that call no model.
  usage::Dialect dialect = usage::Dialect::Chat;
  // It shows what this machine holds (/stats, /metrics, /v1/models, the page): only pages of an allowed
  // origin may read it. /health says nothing of it and stays open.
  bool allowed_origins_only = false;
};

// Indexed by Endpoint.
inline constexpr std::array<EndpointInfo, kEndpoints> kEndpointTable{{
    {"/v1/chat/completions", "chat_completions", "Chat completions", "/chat/completions", "chat", true, usage::Dialect::Chat, false},
    {"/v1/responses", "responses", "Responses", "/responses", "chat", false, usage::Dialect::Responses, false},
    {"/v1/embeddings", "embeddings", "Embeddings", "/embeddings", "embeddings", true, usage::Dialect::Embeddings, false},
    {"/v1/completions", "completions", "Completion", "/completions", "text_completion", true, usage::Dialect::Completions, false},
    {"/v1/messages", "messages", "Messages", "/messages", "chat", false, usage::Dialect::Messages, false},
    {"/v1/messages/count_tokens", "count_tokens", "Count tokens", "/messages/count_tokens", "chat", false, usage::Dialect::Messages, false},
    {"/v1/models", "models", "Models", "", "", false, usage::Dialect::Chat, true},
    {"/health", "health", "Health", "", "", false, usage::Dialect::Chat, false},
    {"/stats", "stats", "Stats", "", "", false, usage::Dialect::Chat, true},
    {"/metrics", "metrics", "Metrics", "", "", false, usage::Dialect::Chat, true},
    {"/", "page", "Page", "", "", false, usage::Dialect::Chat, true},
    {"/stats/summary", "stats_summary", "Stats summary", "", "", false, usage::Dialect::Chat, true},
    {"", "other", "Other", "", "", false, usage::Dialect::Chat, false},
}};

constexpr const EndpointInfo& endpoint_info(Endpoint endpoint) {
  return kEndpointTable[static_cast<std::size_t>(endpoint)];
}

// The endpoint served at exactly this path (the target without its query); Other for the rest.
constexpr Endpoint find_endpoint(std::string_view path) {
  for (std::size_t i = 0; i + 1 < kEndpointTable.size(); ++i) {
    if (kEndpointTable[i].path == path) return static_cast<Endpoint>(i);
  }
  return Endpoint::Other;
}

// Every row is found by its own path and has a label of its own: a row out of place, or two
// with one path, would route, label and plan a request as another endpoint.
constexpr bool rows_in_place() {
  for (std::size_t i = 0; i < kEndpointTable.size(); ++i) {
    if (find_endpoint(kEndpointTable[i].path) != static_cast<Endpoint>(i)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kEndpointTable[j].label == kEndpointTable[i].label) return false;
    }
  }
  return true;
}
static_assert(rows_in_place());

}  // namespace korvalin::api
