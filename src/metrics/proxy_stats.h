#pragma once
// Traffic and token counters, per route and per model, fed by each request's finished record
// (request_track.h) in one write. Never reset.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "metrics/page_counts.h"
#include "metrics/request_record.h"
#include "usage/usage.h"

namespace korvalin::metrics {

// The parts of usage an answer reports beside its input and output tokens (usage/usage.h has
// where each comes from): counted on their own, never added into the input or output counts.
struct DetailTokens {
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t reasoning = 0;

  void add(std::uint64_t read, std::uint64_t write, std::uint64_t reasoning_tokens) {
    cache_read += read;
    cache_write += write;
    reasoning += reasoning_tokens;
  }
  void add(const DetailTokens& other) { add(other.cache_read, other.cache_write, other.reasoning); }

  // What an answer's usage reported, an absent count as zero.
  static DetailTokens of(const usage::Usage& usage) {
    return {usage.cache_read.value_or(0), usage.cache_write.value_or(0), usage.reasoning.value_or(0)};
  }
};

struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;
  DetailTokens details;  // whole and streamed answers

  void add(const ModelStats& other) {
    requests += other.requests;
    input_tokens += other.input_tokens;
    output_tokens += other.output_tokens;
    stream_requests += other.stream_requests;
    details.add(other.details);
  }
};

// What the secret guard did: requests by what it did with them, and the secrets found in them.
struct GuardStats {
  std::uint64_t redacted_requests = 0;
  std::uint64_t blocked_requests = 0;
  std::uint64_t warned_requests = 0;
  std::uint64_t secrets_found = 0;

  void add(const GuardStats& other) {
    redacted_requests += other.redacted_requests;
    blocked_requests += other.blocked_requests;
    warned_requests += other.warned_requests;
    secrets_found += other.secrets_found;
  }
};

// One configured client's counts (server.clients): its requests that reached a planner and the
// tokens of their answers, all-time and on the UTC day `day` (what its daily budget is held
// against; a count from an earlier day is no count for today).
struct ClientStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::int64_t day = -1;
  std::uint64_t day_tokens = 0;

  // Tokens used on UTC day `today`.
  std::uint64_t tokens_on(std::int64_t today) const { return day == today ? day_tokens : 0; }

  // Adds another worker's counts: the totals, and the day's tokens of whichever day is later.
  void add(const ClientStats& other) {
    requests += other.requests;
    input_tokens += other.input_tokens;
    output_tokens += other.output_tokens;
    if (other.day > day) {
      day = other.day;
      day_tokens = other.day_tokens;
    } else if (other.day == day) {
      day_tokens += other.day_tokens;
    }
  }
};

struct ProxyStats {
  // Model names come from clients: past this many, new names share one entry, so that a client
  // sending made-up names cannot grow the table (or /stats) without bound.
  static constexpr std::size_t kMaxModels = 1000;
  static constexpr std::string_view kOtherModels = "(other)";

  std::map<std::string, ModelStats, std::less<>> per_model;
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t remote_stream_requests = 0;
  std::uint64_t remote_stream_input_tokens = 0;
  std::uint64_t remote_stream_output_tokens = 0;
  std::uint64_t remote_bypass_requests = 0;
  std::uint64_t remote_stream_mid_errors = 0;
  std::uint64_t llm_stream_requests = 0;
  std::uint64_t llm_stream_mid_errors = 0;
  std::uint64_t llm_stream_input_tokens = 0;
  std::uint64_t llm_stream_output_tokens = 0;
  std::uint64_t llm_requests = 0;
  std::uint64_t llm_input_tokens = 0;
  std::uint64_t llm_output_tokens = 0;
  // Beside the input and output counts above, split the same way: whole answers and streams.
  DetailTokens remote_details;
  DetailTokens remote_stream_details;
  DetailTokens llm_details;
  DetailTokens llm_stream_details;
  GuardStats guard;
  // What the page at / shows beside these, fed with them.
  PageCounts page;
  // By configured client name: bounded by server.clients.
  std::map<std::string, ClientStats, std::less<>> per_client;

  // The entry for exactly this model name, created with zeros when absent; the "(other)" entry
  // once kMaxModels names are held.
  ModelStats& model(std::string_view name);

  void record_local_completion(std::string_view model, std::uint64_t prompt, std::uint64_t completion,
                               const DetailTokens& details = {});
  void record_remote_completion(std::string_view model, std::uint64_t prompt, std::uint64_t completion,
                                const DetailTokens& details = {});
  void record_bypass_request(std::string_view model);
  void record_remote_stream_start(std::string_view model);
  void record_local_stream_start(std::string_view model);

  // Counts a finished request (its stream's start is counted when it starts): the tokens of its
  // answer on the route that gave them (a local answer under `llm_model`, a remote one under the model the client named),
  // and a stream that broke. A whole answer that was not JSON counts nothing, unless bypassed.
  void count(const metrics::RequestRecord& record, std::string_view llm_model);
  // Counts a finished request for its client, if it came with a client key; `utc_day` is the UTC
  // day it ended on.
  void count_client(const metrics::RequestRecord& record, std::int64_t utc_day);

  // Adds another worker's counts to these, so that the sum of every worker's record reads as
  // one record fed by all their requests would. A field added above is added here too.
  void merge(const ProxyStats& other);
};

}  // namespace korvalin::metrics
