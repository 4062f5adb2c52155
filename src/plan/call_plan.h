#pragma once
// What every API's planner decides before anything is sent, in one shape: where the call goes,
// what goes on the wire with which credential, what the log says first, whether the page it came
// from may spend what it would spend, and how its answer reports usage. Chat and the APIs that
// forward bodies as they came differ only in how they plan; carrying a plan out is one path
// (carry_out.h), so a rule about calls lands in one place.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"
#include "http/http_types.h"
#include "http_client/client.h"
#include "log/level.h"
#include "plan/page_origin.h"
#include "plan/upstream.h"
#include "usage/dialect.h"

namespace korvalin::plan {

// A log line for the carrying-out path to write, in plan order, before it sends.
struct PlanLine {
  log::Level level = log::Level::Info;
  std::string_view target;  // one of the log::k* targets
  std::string text;
};

// Which of a plan's log lines are wanted, by level; none given means all. Formatting a line
// nobody writes would cost more than the rest of the planning.
using WantLine = bool (*)(log::Level level);

// The retry of a local call at the requested model's remote upstream, for when the local model
// refused it for want of room: which refusals say so, and the call that goes instead.
struct Fallback {
  bool (*applies)(int status, std::string_view body) = nullptr;
  std::function<UpstreamCall()> call;
  // Where the retried call's answer reports usage: the API the client spoke.
  usage::Dialect dialect = usage::Dialect::Chat;

  explicit operator bool() const { return applies != nullptr && call != nullptr; }
};

// The API a local answer is given back in when the client spoke another than the local server's
// chat completions (Messages, Responses): the carrying-out path translates the answer, whole or
// streamed, with what the request's translation left for it.
enum class AnswerApi { AsItCame, Messages, Responses };

struct AnswerTranslation {
  AnswerApi api = AnswerApi::AsItCame;
  std::string model;                      // as the client named it, in the translated answer
  std::uint64_t input_estimate = 1;       // the input count where the local server reports none
  std::vector<std::string> custom_tools;  // Responses: the free-form tools, called as functions

  explicit operator bool() const { return api != AnswerApi::AsItCame; }
};

struct CallPlan {
  bool streamed = false;
  // The local model answers (labelled llm.model in counts); else the remote upstream of
  // requested_model.
  bool local = false;
  // A chat request with the bypass flag: no log lines past the request's own, no request id,
  // and its answer counted even when it is not JSON.
  bool bypass = false;
  std::string requested_model;  // as the client named it
  PageOrigin page;
  // The remote upstream of the requested model: where a remote call goes, and where a local
  // call falls back to.
  UpstreamTarget target;
  http_client::Request call;  // what goes on the wire
  AuthSource auth_source = AuthSource::None;
  // Where its answer, whole or streamed, reports usage.
  usage::Dialect dialect = usage::Dialect::Chat;
  // For the failure lines of a remote call that print it; zero where none does.
  std::uint64_t body_bytes = 0;
  // The request is answered with this at once and nothing is sent.
  std::optional<AppError> refusal;
  std::vector<PlanLine> lines;
  // Set on a local chat call: what a context overflow sends instead.
  Fallback fallback;
  // Set on a local call translated into chat completions: the API its answer goes back in.
  AnswerTranslation translation;
  // The request is answered with this at once, from the local model's side, and nothing is sent
  // (a local token count).
  std::optional<http::Response> answer;

  // The call would reach the local model, or carry a configured key, for a page that may use
  // neither.
  bool refused_for_origin() const { return !page.allowed && (local || auth_source == AuthSource::UpstreamConfig); }
};

}  // namespace korvalin::plan
