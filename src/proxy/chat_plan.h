#pragma once
// Everything the chat route decides before it sends anything: where the request goes, what it
// looks like when it gets there, which credential travels with it and what the log says about
// it. Planning does no I/O, so both the streamed and the non-streamed path only carry a plan
// out, and the route and the credential are decided in this one place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "error/app_error.h"
#include "http/http_types.h"
#include "http_client/client.h"
#include "log/level.h"
#include "proxy/upstream.h"
#include "wire/chat_request.h"

namespace korvalin::proxy {

enum class ChatRoute {
  LocalAsRequested,  // names the local model: sent there as it came
  LocalFast,         // qualified for fast routing: the fitted messages under llm.model
  Remote,            // the remote upstream of the requested model
  Bypass,            // a non-streamed request with the bypass flag: remote, unrouted, quieter
};

// A log line for the executing path to write, in plan order, before it sends.
struct PlanLine {
  log::Level level = log::Level::Info;
  std::string_view target;  // one of the log::k* targets
  std::string text;
};

struct ChatPlan {
  ChatRoute route = ChatRoute::Remote;
  bool streamed = false;
  std::string requested_model;  // as the client named it
  // The request as it goes out: fast routing's messages and model, usage asked for when streamed.
  wire::ChatCompletionRequest sent;
  // The client's own messages when fast routing trimmed them; a fallback sends these.
  std::optional<std::vector<wire::ChatMessage>> original_messages;
  // stream_options was added by the proxy, not sent by the client.
  bool usage_asked = false;
  std::optional<std::string> client_authorization;  // the credential as the client sent it
  std::optional<std::string> page_origin;           // a browser's Origin header, if any
  // False for a page whose origin server.allowed_origins does not list: neither a configured key
  // (on the call itself or on a fallback) nor the local model is spent for it.
  bool origin_allowed = true;
  // The remote upstream of the requested model: where a remote call goes, and where a local
  // call falls back to.
  UpstreamTarget target;
  http_client::Request call;  // what goes on the wire
  AuthSource auth_source = AuthSource::None;
  // The summed text size of the messages sent, for the remote failure lines that print it;
  // zero on the other routes.
  std::uint64_t body_bytes = 0;
  std::vector<PlanLine> lines;

  bool local() const { return route == ChatRoute::LocalAsRequested || route == ChatRoute::LocalFast; }
  // The call would reach the local model, or carry a configured key, for a page that may use
  // neither.
  bool refused_for_origin() const {
    return !origin_allowed && (local() || auth_source == AuthSource::UpstreamConfig);
  }
};

// A streamed request is routed whatever its bypass flag says; the flag only shows in the first
// log line. A page whose origin is not allowed is never fast-routed to the local model: its
// request goes where it named. The local model gets content-type alone, never the client's credential or a user
// agent; a remote call follows build_upstream_call.
// Which of the plan's log lines are wanted, by level; none given means all. Formatting a line
// nobody writes would cost more than the rest of the planning.
using WantLine = bool (*)(log::Level level);

ChatPlan plan_chat(const Config& config, const http::Headers& headers, wire::ChatCompletionRequest request,
                   WantLine want = nullptr);

// Whether a local model's answer says the conversation did not fit its context: status 400
// with "exceed" or "context" in the body.
bool is_context_overflow(int status, std::string_view body);

// The retry of a local call at the requested model's remote upstream: the client's whole
// conversation under the model it named, everything else as it went to the local model, and
// the credential rules of any remote call; without the usage request the proxy added when
// that upstream refuses it.
UpstreamCall fallback_call(const ChatPlan& plan);

}  // namespace korvalin::proxy
