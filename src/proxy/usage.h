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

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvalin::proxy {

struct TokenUsage {
  std::optional<std::uint64_t> prompt;
  std::optional<std::uint64_t> completion;
  // prompt_tokens_details.cached_tokens, input_tokens_details.cached_tokens or
  // cache_read_input_tokens
  std::optional<std::uint64_t> cache_read;
  // cache_creation_input_tokens
  std::optional<std::uint64_t> cache_write;
  // completion_tokens_details.reasoning_tokens or output_tokens_details.reasoning_tokens
  std::optional<std::uint64_t> reasoning;
};

// Which names a reader takes the counts from.
enum class UsageNames {
  // prompt_tokens and completion_tokens, with prompt_tokens_details.cached_tokens and
  // completion_tokens_details.reasoning_tokens
  Chat,
  // Either those or, where absent, input_tokens and output_tokens with their
  // input_tokens_details.cached_tokens and output_tokens_details.reasoning_tokens (the Responses
  // API), and cache_read_input_tokens and cache_creation_input_tokens (the Messages API); an
  // embeddings answer has prompt_tokens alone.
  Any,
};

// The usage of a JSON text, or nothing when the text is not JSON. A missing `usage`, a missing
// member or a value of another form (negative, fractional, text, null, an integer past 64 bits)
// leaves that count absent. The text is read in one pass that keeps nothing of it (the path
// scanner), so reading a whole answer of any size costs no memory beside the answer itself.
std::optional<TokenUsage> read_usage(std::string_view text, UsageNames names = UsageNames::Chat);

}  // namespace korvalin::proxy
