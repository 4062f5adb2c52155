#pragma once
// Token usage as an answer reports it under `usage`: `prompt_tokens` and `completion_tokens`
// (or `input_tokens` and `output_tokens`), and the parts of them an API reports beside: tokens
// read from or written to a prompt cache, and reasoning tokens. Each is counted only when
// written as a non-negative JSON integer.
//
// The two API styles draw input differently: an OpenAI-style `prompt_tokens` (or Responses
// `input_tokens`) includes the cached tokens it details under `cached_tokens`, while Anthropic's
// `input_tokens` leaves out the `cache_read_input_tokens` and `cache_creation_input_tokens` it
// reports beside. Each count is kept as the answer gives it, never added into another.
//
// One type serves a whole answer's usage, a stream's running totals and what a stream added:
// a count stays absent until something reports it.

#include <cstdint>
#include <optional>

namespace korvalin::usage {

struct Usage {
  // prompt_tokens or input_tokens
  std::optional<std::uint64_t> input;
  // completion_tokens or output_tokens
  std::optional<std::uint64_t> output;
  // prompt_tokens_details.cached_tokens, input_tokens_details.cached_tokens or
  // cache_read_input_tokens
  std::optional<std::uint64_t> cache_read;
  // cache_creation_input_tokens
  std::optional<std::uint64_t> cache_write;
  // completion_tokens_details.reasoning_tokens or output_tokens_details.reasoning_tokens
  std::optional<std::uint64_t> reasoning;

  bool operator==(const Usage&) const = default;
};

}  // namespace korvalin::usage
