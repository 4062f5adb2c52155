#pragma once
// UTF-8 text from arbitrary bytes: every invalid sequence becomes U+FFFD.

#include <string>
#include <string_view>

namespace korvalin {

// Returns the input unchanged when it is valid UTF-8 (the common case costs one validation pass).
std::string utf8_lossy(std::string_view bytes);

}  // namespace korvalin
