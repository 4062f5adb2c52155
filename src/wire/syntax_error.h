#pragma once
// Finds where a JSON text stops being well-formed, for the 400 refusal. The fast parser says only
// that a text is bad; this scanner, run once the parser has refused a body, names the first fault
// and where it is. It follows the parser's rules: RFC 8259 grammar, valid UTF-8, no lone
// surrogates in escapes, integers within 64 bits, no number beyond double range, and at most
// `kMaxNesting` levels (a scalar inside the deepest container counts as a level).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvalin::wire {

inline constexpr std::size_t kMaxNesting = 1024;

struct SyntaxError {
  std::string message;  // e.g. "expected `,` or `}`"
  std::size_t end = 0;  // bytes consumed when the fault was seen (see position_after)
};

std::optional<SyntaxError> find_syntax_error(std::string_view text);

}  // namespace korvalin::wire
