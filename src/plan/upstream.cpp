/*
 * Finds the upstream that serves a model and builds the request sent to it. resolve_upstream
 * yields the base URL, key, user agent and key style that build_upstream_call uses.
 * build_upstream_call joins the base URL and an endpoint path through upstream_url, then adds
 * headers in a fixed order: content-type, credentials, forwarded headers, then the configured user
 * agent.
 */
#include "plan/upstream.h"

#include "api/endpoint.h"

namespace korvalin::plan {

// Upstreams are scanned in configuration order, and so is each one's models list, so when a name
// appears twice the first exact, case-sensitive match wins.
UpstreamTarget resolve_upstream(const Config& config, std::string_view model) {
  for (const auto& upstream : config.upstreams) {
    for (const auto& name : upstream.models) {
      if (name != model) continue;
      // Validation admits only the two names.
      const UpstreamApi api = upstream.api == "anthropic" ? UpstreamApi::Anthropic : UpstreamApi::OpenAi;
      return {upstream.url, upstream.api_key, upstream.user_agent, api, upstream.stream_usage};
    }
  }
  // With no match, api and stream_usage keep their defaults: an OpenAI-style key and usage
  // allowed.
  return {config.server.upstream_url, std::nullopt, std::nullopt};
}

std::string upstream_url(const UpstreamTarget& target, std::string_view path) {
  // A base ending in "/v1" and the path "/responses" give a URL ending in "/v1/responses".
  return target.url + std::string(path);
}

namespace {

constexpr std::string_view kChatPath = api::endpoint_info(api::Endpoint::ChatCompletions).upstream_path;

}  // namespace

std::string chat_completions_url(const UpstreamTarget& target) { return upstream_url(target, kChatPath); }

std::string_view auth_source_label(AuthSource source) {
  switch (source) {
    case AuthSource::UpstreamConfig: return "upstream-config";
    case AuthSource::ClientPassthrough: return "client-passthrough";
    case AuthSource::None: return "none";
  }
  // Reached only for a value outside the three enumerators.
  return "none";
}

UpstreamCall build_upstream_call(const UpstreamTarget& target, std::string_view path, std::string body,
                                 const ClientCredentials& client, http_client::Headers forwarded) {
  UpstreamCall call;
  call.request.url = upstream_url(target, path);
  call.request.body = std::move(body);
  auto& headers = call.request.headers;
  // Every credential is marked as one, so that none follows a redirect to another origin.
  auto add_credential = [&](std::string name, std::string value) {
    // The name is copied into credential_headers before it is moved into headers; the other order
    // would record an empty name.
    call.request.credential_headers.push_back(name);
    headers.emplace_back(std::move(name), std::move(value));
  };
  headers.emplace_back("content-type", "application/json");
  if (target.api_key) {
    if (target.api == UpstreamApi::Anthropic) {
      add_credential("x-api-key", *target.api_key);
    } else {
      add_credential("authorization", "Bearer " + *target.api_key);
    }
    call.auth_source = AuthSource::UpstreamConfig;
  } else if (client.authorization || client.api_key) {
    if (client.authorization) add_credential("authorization", *client.authorization);
    if (client.api_key) add_credential("x-api-key", *client.api_key);
    call.auth_source = AuthSource::ClientPassthrough;
  }
  for (auto& header : forwarded) headers.push_back(std::move(header));
  if (target.user_agent) headers.emplace_back("user-agent", *target.user_agent);
  return call;
}

UpstreamCall build_upstream_call(const UpstreamTarget& target, const wire::ChatCompletionRequest& request,
                                 const std::optional<std::string>& client_authorization) {
  // This path sends no x-api-key and no forwarded headers, and its body is the request encoded
  // again, not the client's bytes.
  return build_upstream_call(target, kChatPath, wire::encode_chat_request(request),
                             ClientCredentials{client_authorization, std::nullopt});
}

}  // namespace korvalin::plan
