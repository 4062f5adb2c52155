#pragma once
// What is known about one request once it is finished: where it went, how it was answered, how
// long it took, what it cost in tokens. Filled along the request's way and finished once; the
// finished record feeds the metrics and the access log.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/endpoint.h"
#include "metrics/label_sets.h"
#include "metrics/labels.h"

namespace korvalin::metrics {

// Where a request's token counts came from, for the report that splits them that way.
enum class TokenSource : std::uint8_t {
  None,
  WholeAnswer,   // a whole answer that was JSON
  BypassAnswer,  // a bypassed chat answer: counted even when it was not JSON
  Stream,        // a streamed answer's usage events
};

struct RequestRecord {
  using Clock = std::chrono::steady_clock;

  api::Endpoint endpoint = api::Endpoint::Other;
  Route route = Route::None;
  LabelId upstream = 0;  // a LabelSets upstream id; no_upstream() until a route is known
  std::optional<LabelId> model;  // a LabelSets model id, once the request named one
  int status = 0;                // the status the client got; 0 when it left before any
  bool streamed = false;         // the answer was a streamed body
  Clock::time_point start{};
  std::optional<Clock::time_point> first_byte;  // the head and body (or first body chunk) handed on
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  // Parts reported beside input and output (cache reads and writes, reasoning), each counted
  // apart and set only once an answer reports some.
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<FailureKind> failure;  // how the upstream call failed, when it did

  // For the traffic report (/stats): the request reached a planner; where its streamed call was
  // first sent (a fallback's second call is no second start); what its tokens came from; its
  // streamed body broke after the head.
  bool planned = false;
  Route stream_started = Route::None;
  TokenSource tokens_from = TokenSource::None;
  bool stream_broke = false;
  // The local model had no room and the call went on to the remote upstream.
  bool fell_back = false;
  // What the secret guard did with the body sent upstream ("redacted", "blocked" or "warned"; empty
  // when it found nothing), and the rules of what it found, one entry per secret. The names
  // belong to the guard, which outlives every record.
  std::string_view guard_action;
  std::vector<std::string_view> guard_rules;
  std::string model_name;  // as the client named it; client text, clipped and escaped when written
  // The coding session the request belongs to (x-claude-code-session-id or session-id), as the
  // client sent it; empty for none. Client text, clipped where it is kept.
  std::string session;
  // The configured client (server.clients) whose key the request carried; empty without client
  // keys. The name belongs to the configuration, which outlives every record.
  std::string_view client_name;

  // For the access log only, and filled only when it is on. Client text, clipped and escaped
  // when written.
  std::string method;
  std::string path;        // without the query string
  std::string request_id;  // the upstream's x-request-id, when it sent one
  std::string client;      // the peer address

  void add_tokens(std::uint64_t input, std::uint64_t output, std::uint64_t cache_read = 0,
                  std::uint64_t cache_write = 0, std::uint64_t reasoning = 0) {
    input_tokens = input_tokens.value_or(0) + input;
    output_tokens = output_tokens.value_or(0) + output;
    add_part(cache_read_tokens, cache_read);
    add_part(cache_write_tokens, cache_write);
    add_part(reasoning_tokens, reasoning);
  }
  // The first failure stands: a fallback's outcome does not hide why the first call failed.
  void fail(FailureKind kind) {
    if (!failure) failure = kind;
  }

 private:
  static void add_part(std::optional<std::uint64_t>& total, std::uint64_t added) {
    if (added > 0) total = total.value_or(0) + added;
  }
};

}  // namespace korvalin::metrics
