#pragma once
// Everything the chat route decides before it sends anything: where the request goes (the
// classifier and the budget's trimming), what it looks like when it gets there, which credential
// travels with it and what the log says about it. Planning does no I/O; the plan is carried out
// like any other API's, with the context-overflow fallback as its hook.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "error/app_error.h"
#include "http/http_types.h"
#include "http_client/client.h"
#include "plan/call_plan.h"
#include "plan/upstream.h"
#include "wire/chat_request.h"

namespace korvalin::plan {

enum class ChatRoute {
  LocalAsRequested,  // names the local model: sent there as it came
  LocalFast,         // qualified for fast routing: the fitted messages under llm.model
  Remote,            // the remote upstream of the requested model
  Bypass,            // a non-streamed request with the bypass flag: remote, unrouted, quieter
};

// A chat request's call plan, with what only chat decides beside it.
struct ChatPlan : CallPlan {
  ChatRoute route = ChatRoute::Remote;
  // The request as it goes out: fast routing's messages and model, usage asked for when streamed.
  wire::ChatCompletionRequest sent;
  // The client's own messages when fast routing trimmed them; a fallback sends these.
  std::optional<std::vector<wire::ChatMessage>> original_messages;
  // stream_options was added by the proxy, not sent by the client.
  bool usage_asked = false;
  std::optional<std::string> client_authorization;  // the credential as the client sent it
};

// A streamed request is routed whatever its bypass flag says; the flag only shows in the first
// log line. A page whose origin is not allowed is never fast-routed to the local model: its
// request goes where it named. The local model gets content-type alone, never the client's credential or a user
// agent; a remote call follows build_upstream_call.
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

// The plan as the carrying-out path takes it: a local call gets fallback_call as its fallback.
CallPlan to_call_plan(ChatPlan plan);

}  // namespace korvalin::plan
