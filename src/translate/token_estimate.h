#pragma once
// A token count where the local server gives none: count_tokens for a local model, and the input
// count that message_start must carry before the server has said anything. It is an estimate and
// only that: a quarter of the bytes of the text (about what English text and JSON give with the
// common tokenizers), never below one, since a zero input count breaks at least one client.

#include <cstdint>
#include <string_view>

namespace korvalin::translate {

// At least 1, whatever the text.
inline std::uint64_t estimate_tokens(std::string_view text) {
  const std::uint64_t quarter = (static_cast<std::uint64_t>(text.size()) + 3) / 4;
  return quarter == 0 ? 1 : quarter;
}

// The same for what a model wrote: an empty answer is 0 tokens.
inline std::uint64_t estimate_output_tokens(std::uint64_t bytes) { return (bytes + 3) / 4; }

}  // namespace korvalin::translate
