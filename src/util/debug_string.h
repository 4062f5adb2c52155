#pragma once
// The quoted form of a text inside a debug rendering: double quotes, with backslash escapes.

#include <string>
#include <string_view>

namespace korvalin {

std::string debug_quote(std::string_view text);

}  // namespace korvalin
