#pragma once
// Token usage as an answer reports it under `usage`: `prompt_tokens` and `completion_tokens`
// (or `input_tokens` and `output_tokens`), each counted only when written as a non-negative
// JSON integer.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvalin::proxy {

struct TokenUsage {
  std::optional<std::uint64_t> prompt;
  std::optional<std::uint64_t> completion;
};

// Which names a reader takes the counts from.
enum class UsageNames {
  Chat,  // prompt_tokens and completion_tokens
  // Either those or, where absent, input_tokens and output_tokens (the Responses and Messages
  // APIs); an embeddings answer has prompt_tokens alone.
  Any,
};

// The usage of a JSON text, or nothing when the text is not JSON. A missing `usage`, a missing
// member or a value of another form (negative, fractional, text, null) leaves that count absent.
// The text is parsed with the parser this thread lends (json/scratch_parser).
std::optional<TokenUsage> read_usage(std::string_view text, UsageNames names = UsageNames::Chat);

}  // namespace korvalin::proxy
