#pragma once
// Checking that bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).

#include <cstddef>
#include <string_view>

namespace korvalin {

// The offset of the first byte that does not start a well-formed sequence, or npos.
std::size_t first_invalid_utf8(std::string_view bytes);

}  // namespace korvalin
