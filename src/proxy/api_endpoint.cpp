#include "proxy/api_endpoint.h"

#include <array>

namespace korvalin::proxy {

namespace {

// Indexed by ApiEndpoint. An embeddings or count_tokens answer never streams; their dialect
// reads a stream an upstream sends anyway as well.
constexpr std::array<EndpointInfo, 5> kEndpoints{{
    {"/v1/responses", "/responses", "Responses", usage::Dialect::Responses, true},
    {"/v1/embeddings", "/embeddings", "Embeddings", usage::Dialect::Embeddings, true},
    {"/v1/completions", "/completions", "Completion", usage::Dialect::Completions, true},
    {"/v1/messages", "/messages", "Messages", usage::Dialect::Messages, false},
    {"/v1/messages/count_tokens", "/messages/count_tokens", "Count tokens", usage::Dialect::Messages, false},
}};

}  // namespace

const EndpointInfo& endpoint_info(ApiEndpoint endpoint) { return kEndpoints[static_cast<std::size_t>(endpoint)]; }

std::optional<ApiEndpoint> find_endpoint(std::string_view path) {
  for (std::size_t i = 0; i < kEndpoints.size(); ++i) {
    if (kEndpoints[i].path == path) return static_cast<ApiEndpoint>(i);
  }
  return std::nullopt;
}

}  // namespace korvalin::proxy
