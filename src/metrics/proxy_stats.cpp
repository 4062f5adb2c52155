/*
 * Accumulates the /stats counters: request and token totals split by local, remote, bypass and
 * stream paths, per-model entries, guard outcomes, mid-stream breaks and per-client daily tokens.
 * count dispatches a finished record on its token source, either to the record_* methods or to
 * direct field updates. merge folds another worker's stats in, passing model names through the
 * same capped lookup.
 */
#include "metrics/proxy_stats.h"

namespace korvalin::metrics {

// Returns the entry for a name, creating it while fewer than kMaxModels named entries exist; the
// kOtherModels entry does not count toward the cap. Once the cap is reached, a new name shares the
// kOtherModels entry, while names already held keep their own.
ModelStats& ProxyStats::model(std::string_view name) {
  auto it = per_model.find(name);
  if (it != per_model.end()) return it->second;
  const std::size_t named = per_model.size() - per_model.count(kOtherModels);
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

void ProxyStats::record_bypass_request(std::string_view name) {
  remote_bypass_requests += 1;
  model(name).requests += 1;
}

void ProxyStats::record_remote_stream_start(std::string_view name) {
  remote_stream_requests += 1;
  model(name).stream_requests += 1;
}

void ProxyStats::record_local_stream_start(std::string_view name) {
  llm_stream_requests += 1;
  model(name).stream_requests += 1;
}

void ProxyStats::count(const metrics::RequestRecord& r, std::string_view llm_model) {
  using metrics::Route;
  using metrics::TokenSource;
  // Local answers are filed under the configured local model name, remote ones under the name in
  // the record.
  const auto name_on = [&](Route route) { return route == Route::Local ? llm_model : std::string_view(r.model_name); };

  const bool local = r.route == Route::Local;
  const std::uint64_t input = r.input_tokens.value_or(0);
  const std::uint64_t output = r.output_tokens.value_or(0);
  const DetailTokens details{r.cache_read_tokens.value_or(0), r.cache_write_tokens.value_or(0),
                             r.reasoning_tokens.value_or(0)};
  switch (r.tokens_from) {
    // No token source: nothing is counted for requests or tokens, though the guard and
    // stream-break counts below still apply.
    case TokenSource::None:
      break;
    case TokenSource::WholeAnswer:
      if (local) {
        record_local_completion(llm_model, input, output, details);
      } else {
        record_remote_completion(r.model_name, input, output, details);
      }
      break;
    // record_bypass_request counts the request; the tokens are added here beside it, and
    // remote_requests is not raised.
    case TokenSource::BypassAnswer: {
      record_bypass_request(r.model_name);
      remote_input_tokens += input;
      remote_output_tokens += output;
      remote_details.add(details);
      ModelStats& entry = model(r.model_name);
      entry.input_tokens += input;
      entry.output_tokens += output;
      entry.details.add(details);
      break;
    }
    // Stream tokens only: no request count is raised here; only the record_*_stream_start methods
    // raise stream_requests.
    case TokenSource::Stream: {
      if (local) {
        llm_stream_input_tokens += input;
        llm_stream_output_tokens += output;
        llm_stream_details.add(details);
      } else {
        remote_stream_input_tokens += input;
        remote_stream_output_tokens += output;
        remote_stream_details.add(details);
      }
      ModelStats& entry = model(name_on(r.route));
      entry.input_tokens += input;
      entry.output_tokens += output;
      entry.details.add(details);
      break;
    }
  }
  // Exact string matches. Any other action raises none of the three, while every listed rule still
  // adds to secrets_found.
  if (r.guard_action == "redacted") ++guard.redacted_requests;
  if (r.guard_action == "blocked") ++guard.blocked_requests;
  if (r.guard_action == "warned") ++guard.warned_requests;
  guard.secrets_found += r.guard_rules.size();
  if (r.stream_broke) {
    if (local) {
      ++llm_stream_mid_errors;
    } else {
      ++remote_stream_mid_errors;
    }
  }
}

void ProxyStats::count_client(const metrics::RequestRecord& r, std::int64_t utc_day) {
  // A record without a client name is left out of per_client entirely.
  if (r.client_name.empty()) return;
  // The first record for a name creates its entry.
  ClientStats& c = per_client[std::string(r.client_name)];
  const std::uint64_t input = r.input_tokens.value_or(0);
  const std::uint64_t output = r.output_tokens.value_or(0);
  ++c.requests;
  c.input_tokens += input;
  c.output_tokens += output;
  // A request that ended just before midnight but is counted after a later one adds to the
  // totals only.
  if (utc_day > c.day) {
    // A newer UTC day starts day_tokens from zero before this request's tokens are added.
    c.day = utc_day;
    c.day_tokens = 0;
  }
  if (utc_day == c.day) c.day_tokens += input + output;
}

void ProxyStats::merge(const ProxyStats& o) {
  // Model names go through model(), so the cap applies to the merged set: names beyond kMaxModels
  // here fold into kOtherModels.
  for (const auto& [name, counts] : o.per_model) model(name).add(counts);
  local_requests += o.local_requests;
  local_input_tokens_estimated += o.local_input_tokens_estimated;
  remote_requests += o.remote_requests;
  remote_input_tokens += o.remote_input_tokens;
  remote_output_tokens += o.remote_output_tokens;
  remote_stream_requests += o.remote_stream_requests;
  remote_stream_input_tokens += o.remote_stream_input_tokens;
  remote_stream_output_tokens += o.remote_stream_output_tokens;
  remote_bypass_requests += o.remote_bypass_requests;
  remote_stream_mid_errors += o.remote_stream_mid_errors;
  llm_stream_requests += o.llm_stream_requests;
  llm_stream_mid_errors += o.llm_stream_mid_errors;
  llm_stream_input_tokens += o.llm_stream_input_tokens;
  llm_stream_output_tokens += o.llm_stream_output_tokens;
  llm_requests += o.llm_requests;
  llm_input_tokens += o.llm_input_tokens;
  llm_output_tokens += o.llm_output_tokens;
  remote_details.add(o.remote_details);
  remote_stream_details.add(o.remote_stream_details);
  llm_details.add(o.llm_details);
  llm_stream_details.add(o.llm_stream_details);
  guard.add(o.guard);
  page.merge(o.page);
  // Clients are keyed by name without a cap; a name only the other worker has is created here.
  for (const auto& [name, counts] : o.per_client) per_client[name].add(counts);
}

}  // namespace korvalin::metrics
