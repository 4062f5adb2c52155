#pragma once
// Token usage as an answer reports it under `usage`: `prompt_tokens` and `completion_tokens`,
// each counted only when written as a non-negative JSON integer.

#include <cstdint>
#include <optional>
#include <string_view>

namespace simdjson::dom {
class parser;
}

namespace korvalin::proxy {

struct TokenUsage {
  std::optional<std::uint64_t> prompt;
  std::optional<std::uint64_t> completion;
};

// The usage of a JSON text, or nothing when the text is not JSON. A missing `usage`, a missing
// member or a value of another form (negative, fractional, text, null) leaves that count absent.
std::optional<TokenUsage> read_usage(std::string_view text);
// The same with a parser kept by the caller, for repeated calls.
std::optional<TokenUsage> read_usage(simdjson::dom::parser& parser, std::string_view text);

}  // namespace korvalin::proxy
