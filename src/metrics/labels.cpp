#include "metrics/labels.h"

#include <array>
#include <utility>

namespace korvalin::metrics {

namespace {

constexpr std::array<std::pair<std::string_view, Endpoint>, 10> kPaths = {{
    {"/v1/chat/completions", Endpoint::ChatCompletions},
    {"/v1/responses", Endpoint::Responses},
    {"/v1/embeddings", Endpoint::Embeddings},
    {"/v1/completions", Endpoint::Completions},
    {"/v1/messages", Endpoint::Messages},
    {"/v1/messages/count_tokens", Endpoint::CountTokens},
    {"/v1/models", Endpoint::Models},
    {"/health", Endpoint::Health},
    {"/stats", Endpoint::Stats},
    {"/metrics", Endpoint::Metrics},
}};

constexpr std::array<std::string_view, kEndpoints> kEndpointLabels = {
    "chat_completions", "responses", "embeddings", "completions", "messages", "count_tokens",
    "models",           "health",    "stats",      "metrics",     "other",
};

}  // namespace

Endpoint endpoint_for_path(std::string_view path) {
  for (const auto& [p, endpoint] : kPaths) {
    if (p == path) return endpoint;
  }
  return Endpoint::Other;
}

std::string_view endpoint_label(Endpoint endpoint) { return kEndpointLabels[static_cast<std::size_t>(endpoint)]; }

std::string_view route_label(Route route) {
  switch (route) {
    case Route::Local: return "local";
    case Route::Remote: return "remote";
    case Route::None: break;
  }
  return "none";
}

std::string_view failure_label(FailureKind kind) {
  switch (kind) {
    case FailureKind::Connect: return "connect";
    case FailureKind::Timeout: return "timeout";
    case FailureKind::Body: return "body";
    case FailureKind::Decode: return "decode";
    case FailureKind::HttpStatus: return "http_status";
  }
  return "connect";
}

std::size_t status_class(int status) {
  if (status <= 0) return 3;
  if (status < 300) return 0;
  if (status < 400) return 1;
  if (status < 500) return 2;
  return 3;
}

std::string_view status_class_label(std::size_t index) {
  static constexpr std::array<std::string_view, kStatusClasses> kLabels = {"2xx", "3xx", "4xx", "5xx"};
  return kLabels[index];
}

std::string_view token_type_label(TokenType type) {
  static constexpr std::array<std::string_view, kTokenTypes> kLabels = {"input", "output", "cache_read",
                                                                        "cache_write", "reasoning"};
  return kLabels[static_cast<std::size_t>(type)];
}

std::string_view operation_label(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::Embeddings: return "embeddings";
    case Endpoint::Completions: return "text_completion";
    default: return "chat";
  }
}

}  // namespace korvalin::metrics
