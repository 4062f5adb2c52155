/*
 * Keeps the proxy's running counts. Each record_ method adds to the local or remote totals and to
 * the per-model entry that model() finds or creates. Per-model entries are capped: past the cap,
 * new names share one overflow entry.
 */
#include "proxy/proxy_stats.h"

namespace korvalin::proxy {

ModelStats& ProxyStats::model(std::string_view name) {
  auto it = per_model.find(name);
  if (it != per_model.end()) return it->second;
  // The overflow entry is left out of the count: with 5 entries, one of them kOtherModels, named
  // is 4.
  const std::size_t named = per_model.size() - per_model.count(kOtherModels);
  // Once kMaxModels named entries exist, every new name shares the kOtherModels entry, created on
  // first use. Names already present keep their own entries.
  if (named >= kMaxModels) return per_model[std::string(kOtherModels)];
  return per_model.emplace(std::string(name), ModelStats{}).first->second;
}

void ProxyStats::record_local_completion(std::string_view name, std::uint64_t prompt, std::uint64_t completion,
                                         const DetailTokens& details) {
  llm_requests += 1;
  llm_input_tokens += prompt;
  llm_output_tokens += completion;
  llm_details.add(details);
  ModelStats& m = model(name);
  m.requests += 1;
  m.input_tokens += prompt;
  m.output_tokens += completion;
  m.details.add(details);
}

void ProxyStats::record_remote_completion(std::string_view name, std::uint64_t prompt, std::uint64_t completion,
                                          const DetailTokens& details) {
  remote_requests += 1;
  remote_input_tokens += prompt;
  remote_output_tokens += completion;
  remote_details.add(details);
  ModelStats& m = model(name);
  m.requests += 1;
  m.input_tokens += prompt;
  m.output_tokens += completion;
  m.details.add(details);
}

// A bypassed request adds only its request count here; count_forward adds its tokens straight into
// the fields.
void ProxyStats::record_bypass_request(std::string_view name) {
  remote_bypass_requests += 1;
  model(name).requests += 1;
}

// Stream starts add to stream_requests rather than requests, keeping the two counters apart.
void ProxyStats::record_remote_stream_start(std::string_view name) {
  remote_stream_requests += 1;
  model(name).stream_requests += 1;
}

void ProxyStats::record_local_stream_start(std::string_view name) {
  llm_stream_requests += 1;
  model(name).stream_requests += 1;
}

}  // namespace korvalin::proxy
