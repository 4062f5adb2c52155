#pragma once
// Which remote upstream serves a model, and the call that goes to it.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "http_client/client.h"
#include "wire/chat_request.h"

namespace korvalin::proxy {

struct UpstreamTarget {
  std::string url;  // base URL: the call URL less "/chat/completions"
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
};

// The first upstream whose `models` names this model exactly; otherwise server.upstream_url
// without key or user agent.
UpstreamTarget resolve_upstream(const Config& config, std::string_view model);

// The base URL followed directly by "/chat/completions"; slashes are not normalised.
std::string chat_completions_url(const UpstreamTarget& target);

// Where the authorization header of a remote call came from.
enum class AuthSource { UpstreamConfig, ClientPassthrough, None };
std::string_view auth_source_label(AuthSource source);

struct UpstreamCall {
  http_client::Request request;
  AuthSource auth_source = AuthSource::None;
};

// POST of the encoded request with content-type, and the authorization and user-agent rules:
// a configured key ("Bearer {key}") replaces the client's credential; without one the client's
// value passes unchanged; the user agent comes only from the configuration. Nothing else of the
// client's headers is copied.
UpstreamCall build_upstream_call(const UpstreamTarget& target, const wire::ChatCompletionRequest& request,
                                 const std::optional<std::string>& client_authorization);

}  // namespace korvalin::proxy
