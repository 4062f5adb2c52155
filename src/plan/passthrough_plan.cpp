/*
 * Plans a forwarded API call that is not planned as a chat request. It logs the request and
 * resolves the call's origin and upstream, then takes one of three paths. A call the local server
 * takes through translation goes to plan_translated and gets a remote fallback for context
 * overflow. A call naming the local model goes to a local URL derived from llm.endpoint. Every
 * other call goes to the remote upstream through build_upstream_call, with the client's
 * credentials and forwarded headers. The body is moved into whichever call is built.
 */
#include "plan/passthrough_plan.h"

#include <fmt/format.h>

#include <memory>

#include "http_client/url_display.h"
#include "config/local_names.h"
#include "log/clip.h"
#include "log/log.h"
#include "plan/chat_headers.h"
#include "plan/chat_plan.h"
#include "plan/header_relay.h"
#include "plan/translated_plan.h"
#include "wire/include_usage.h"
#include "wire/replace_model.h"

namespace korvalin::plan {

namespace {

// The local server takes Messages as they came where llm.messages says native.
bool served_locally(const Config& config, api::Endpoint endpoint) {
  // Messages and count-tokens depend on llm.messages; every other endpoint depends on its own
  // local flag.
  if (endpoint == api::Endpoint::Messages || endpoint == api::Endpoint::CountTokens) {
    return local_messages_native(config.llm);
  }
  return api::endpoint_info(endpoint).local;
}

// The local server's URL for the endpoint, or the refusal that says why there is none.
Result<std::string, AppError> local_url(const Config& config, api::Endpoint endpoint) {
  const api::EndpointInfo& info = api::endpoint_info(endpoint);
  if (!served_locally(config, endpoint)) {
    return Err{AppError::make(AppError::Kind::InvalidRequest,
                              fmt::format("the local model {} is not served on {}: the local server speaks the "
                                          "OpenAI API; call /v1/chat/completions for it",
                                          log::clip(config.llm.model), info.path))};
  }
  const std::string_view chat_path = api::endpoint_info(api::Endpoint::ChatCompletions).upstream_path;
  const std::string& chat_url = config.llm.endpoint;
  // The URL is made by cutting the chat completions path off llm.endpoint and adding this
  // endpoint's upstream path, so an endpoint that does not end with that path is refused rather
  // than guessed.
  if (!chat_url.ends_with(chat_path)) {
    return Err{AppError::make(AppError::Kind::InvalidRequest,
                              fmt::format("the local model {} cannot be called on {}: llm.endpoint ({}) does not "
                                          "end with {}, so its address for this API cannot be derived",
                                          log::clip(config.llm.model), info.path,
                                          http_client::display_url(chat_url), chat_path))};
  }
  std::string url = chat_url.substr(0, chat_url.size() - chat_path.size());
  url += info.upstream_path;
  return url;
}

// The client's own call at the remote upstream of the model it named, as it would have gone there:
// what a translated local call sends instead when the local model has no room for it.
Fallback remote_fallback(const UpstreamTarget& target, const api::EndpointInfo& info, std::string_view query,
                         const http::Headers& headers, std::string body) {
  struct Retry {
    UpstreamTarget target;
    std::string path;
    std::string body;
    ClientCredentials client;
    http_client::Headers forwarded;
  };
  // The retry keeps its own copies of the path with its query, the body, the client's credentials
  // and the forwarded headers, because the headers and query are only borrowed here. Holding them
  // in a shared const object means copying the lambda copies only the pointer.
  auto retry = std::make_shared<const Retry>(Retry{
      target, std::string(info.upstream_path) + std::string(query), std::move(body),
      ClientCredentials{client_authorization(headers), client_header(headers, "x-api-key")},
      client_headers_to_forward(headers, target.user_agent.has_value())});
  Fallback fallback;
  fallback.applies = is_context_overflow;
  fallback.dialect = info.dialect;
  fallback.call = [retry] {
    return build_upstream_call(retry->target, retry->path, retry->body, retry->client, retry->forwarded);
  };
  return fallback;
}

}  // namespace

CallPlan plan_passthrough(const Config& config, api::Endpoint endpoint, const http::Headers& headers,
                          std::string_view query, const wire::PassthroughRequest& request, std::string body,
                          WantLine want) {
  const api::EndpointInfo& info = api::endpoint_info(endpoint);
  CallPlan plan;
  plan.streamed = request.stream;
  plan.requested_model = request.model;
  plan.local = names_local_model(config.llm, request.model);
  plan.dialect = info.dialect;
  if (!want || want(log::Level::Info)) {
    plan.lines.push_back({log::Level::Info, log::kServer,
                          fmt::format("{} request: model={}, stream={}, local={}", info.name,
                                      log::clip(plan.requested_model), plan.streamed, plan.local)});
  }
  plan.page = page_origin(config, headers);
  plan.target = resolve_upstream(config, request.model);
  plan.body_bytes = body.size();

  // Asked for so that the relay can count the tokens; a client's own choice stands.
  const bool may_ask = plan.local || plan.target.stream_usage;
  // The usage member is added only to a streamed Completions call whose client sent no
  // stream_options, and only when the local model or an upstream that accepts it will get the
  // call.
  if (endpoint == api::Endpoint::Completions && plan.streamed && !request.has_stream_options && may_ask) {
    wire::add_include_usage(body);
  }

  // When plan_translated takes the call, the plan is returned as it left it, and a fallback is
  // attached only if that plan neither refused nor answered.
  if (translated_locally(config.llm, endpoint) && plan_translated(config, endpoint, request, body, want, plan)) {
    if (!plan.refusal && !plan.answer) plan.fallback = remote_fallback(plan.target, info, query, headers, std::move(body));
    return plan;
  }
  if (plan.local) {
    auto url = local_url(config, endpoint);
    if (!url) {
      plan.refusal = std::move(url.error());
      return plan;
    }
    plan.call.url = std::move(url.value());
    // The body's model is rewritten only when the local name differs from the one the client sent,
    // at the position request.model_index records.
    if (const std::string_view name = local_model_name(config.llm, request.model); name != request.model) {
      wire::replace_model(body, request.model_index, name);
    }
    plan.call.headers.emplace_back("content-type", "application/json");
    plan.call.body = std::move(body);
    return plan;
  }
  // Both client credential headers are passed to build_upstream_call, which sets the auth_source
  // stored below.
  ClientCredentials client{client_authorization(headers), client_header(headers, "x-api-key")};
  std::string path(info.upstream_path);
  path += query;
  UpstreamCall call = build_upstream_call(plan.target, path, std::move(body), client,
                                          client_headers_to_forward(headers, plan.target.user_agent.has_value()));
  plan.call = std::move(call.request);
  plan.auth_source = call.auth_source;
  return plan;
}

}  // namespace korvalin::plan
