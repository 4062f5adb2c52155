#pragma once
// The largest request body the proxy takes. The transport stops buffering past it and the chat
// route's body reader refuses with 413 beyond it; both read this one constant, so the two can
// never disagree about where a body becomes too large.

#include <cstddef>

namespace korvalin {

inline constexpr std::size_t kMaxBodyBytes = 2'097'152;

}  // namespace korvalin
