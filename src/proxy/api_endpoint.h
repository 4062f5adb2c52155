#pragma once
// The endpoints whose bodies the proxy forwards as they came, beside chat completions: where
// each is served, where it goes upstream, how its stream reports usage, and whether the local
// model serves it.

#include <optional>
#include <string_view>

#include "usage/dialect.h"

namespace korvalin::proxy {

enum class ApiEndpoint { Responses, Embeddings, Completions, Messages, CountTokens };

struct EndpointInfo {
  std::string_view path;           // served here: "/v1/responses"
  std::string_view upstream_path;  // appended to an upstream's base URL: "/responses"
  std::string_view name;           // in log lines: "Responses"
  usage::Dialect dialect;          // how an answer, whole or streamed, reports usage
  // The local model serves it (an OpenAI-style server next to its chat completions); the
  // Messages API is Anthropic's, which a local server does not speak.
  bool local = true;
};

const EndpointInfo& endpoint_info(ApiEndpoint endpoint);

// The endpoint served at exactly this path.
std::optional<ApiEndpoint> find_endpoint(std::string_view path);

}  // namespace korvalin::proxy
