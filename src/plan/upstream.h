#pragma once
// Which remote upstream serves a model, and the call that goes to it: its URL for an endpoint,
// and the credential and user-agent rules every remote call follows.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "http_client/client.h"
#include "wire/chat_request.h"

namespace korvalin::plan {

// How an upstream takes a configured key.
enum class UpstreamApi {
  OpenAi,     // authorization: Bearer {key}
  Anthropic,  // x-api-key: {key}
};

struct UpstreamTarget {
  std::string url;  // base URL: the call URL less the endpoint's own path
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  UpstreamApi api = UpstreamApi::OpenAi;
  bool stream_usage = true;  // streamed calls may ask for usage with stream_options
};

// The first upstream whose `models` names this model exactly; otherwise server.upstream_url
// without key or user agent, OpenAI-style.
UpstreamTarget resolve_upstream(const Config& config, std::string_view model);

// The base URL followed directly by the endpoint's path ("/responses"); slashes are not
// normalised.
std::string upstream_url(const UpstreamTarget& target, std::string_view path);
std::string chat_completions_url(const UpstreamTarget& target);

// Where the credential of a remote call came from.
enum class AuthSource { UpstreamConfig, ClientPassthrough, None };
std::string_view auth_source_label(AuthSource source);

struct UpstreamCall {
  http_client::Request request;
  AuthSource auth_source = AuthSource::None;
};

// The client's own credential headers, as client_header takes them.
struct ClientCredentials {
  std::optional<std::string> authorization;
  std::optional<std::string> api_key;  // x-api-key
};

// POST of `body` with content-type, and the credential and user-agent rules: a configured key
// replaces every credential of the client's (as "authorization: Bearer {key}", or as
// "x-api-key: {key}" for an Anthropic-style upstream); without one the client's authorization
// and x-api-key pass unchanged; `forwarded` headers follow; the user agent comes only from the
// configuration. Nothing else of the client's headers is copied. The credential headers added
// are marked as such on the request, so that they stay with the upstream's origin on a redirect.
UpstreamCall build_upstream_call(const UpstreamTarget& target, std::string_view path, std::string body,
                                 const ClientCredentials& client, http_client::Headers forwarded = {});

// The chat completion call: the encoded request, with the client's authorization alone.
UpstreamCall build_upstream_call(const UpstreamTarget& target, const wire::ChatCompletionRequest& request,
                                 const std::optional<std::string>& client_authorization);

}  // namespace korvalin::plan
