/*
 * Chooses the upstream that serves a model and builds the remote chat-completions call to it, with
 * credentials and user agent taken from that choice.
 */
#include "proxy/upstream.h"

namespace korvalin::proxy {

UpstreamTarget resolve_upstream(const Config& config, std::string_view model) {
  for (const auto& upstream : config.upstreams) {
    for (const auto& name : upstream.models) {
      // Exact match: the first upstream in configuration order that lists the model wins, even if
      // a later one lists it too.
      if (name == model) return {upstream.url, upstream.api_key, upstream.user_agent};
    }
  }
  // An unlisted model goes to server.upstream_url with no key, so only the client's own
  // authorization can reach it.
  return {config.server.upstream_url, std::nullopt, std::nullopt};
}

std::string chat_completions_url(const UpstreamTarget& target) { return target.url + "/chat/completions"; }

std::string_view auth_source_label(AuthSource source) {
  switch (source) {
    case AuthSource::UpstreamConfig: return "upstream-config";
    case AuthSource::ClientPassthrough: return "client-passthrough";
    case AuthSource::None: return "none";
  }
  // Reached only for a value outside the three enumerators.
  return "none";
}

UpstreamCall build_upstream_call(const UpstreamTarget& target, const wire::ChatCompletionRequest& request,
                                 const std::optional<std::string>& client_authorization) {
  UpstreamCall call;
  call.request.url = chat_completions_url(target);
  call.request.body = wire::encode_chat_request(request);
  call.request.headers.emplace_back("content-type", "application/json");
  if (target.api_key) {
    call.request.headers.emplace_back("authorization", "Bearer " + *target.api_key);
    call.auth_source = AuthSource::UpstreamConfig;
  } else if (client_authorization) {
    call.request.headers.emplace_back("authorization", *client_authorization);
    call.auth_source = AuthSource::ClientPassthrough;
  }
  if (target.user_agent) call.request.headers.emplace_back("user-agent", *target.user_agent);
  return call;
}

}  // namespace korvalin::proxy
