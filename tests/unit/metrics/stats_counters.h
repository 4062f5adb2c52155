#pragma once
// Every plain counter of the traffic record, for the tests that compare whole records at once:
// one list, so that a counter added to the record is added to every such comparison.

#include <cstdint>
#include <vector>

#include "metrics/proxy_stats.h"

namespace korvalin::metrics {

inline std::vector<std::uint64_t> record_counters(const ProxyStats& s) {
  return {s.local_requests,          s.local_input_tokens_estimated, s.remote_requests,
          s.remote_input_tokens,     s.remote_output_tokens,         s.remote_stream_requests,
          s.remote_stream_input_tokens, s.remote_stream_output_tokens, s.remote_bypass_requests,
          s.remote_stream_mid_errors, s.llm_stream_requests,         s.llm_stream_input_tokens,
          s.llm_stream_output_tokens, s.llm_requests,                s.llm_input_tokens,
          s.llm_output_tokens,          s.llm_stream_mid_errors,
          s.guard.redacted_requests,  s.guard.blocked_requests,      s.guard.warned_requests,
          s.guard.secrets_found,
          s.remote_details.cache_read, s.remote_details.cache_write, s.remote_details.reasoning,
          s.remote_stream_details.cache_read, s.remote_stream_details.cache_write, s.remote_stream_details.reasoning,
          s.llm_details.cache_read, s.llm_details.cache_write, s.llm_details.reasoning,
          s.llm_stream_details.cache_read, s.llm_stream_details.cache_write, s.llm_stream_details.reasoning};
}

}  // namespace korvalin::metrics
