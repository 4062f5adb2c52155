#pragma once
// What a start-up error may show of a value from the configuration. A key pasted into the wrong
// place (`api: sk-…`, a number's place, api_key_env given the key instead of a variable's name)
// must not land in an error message, which goes to terminals, service logs and bug reports. A
// text is shown only when no key could be that short, a variable name only when it is written
// as one.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvalin {

// Texts up to this many bytes are shown: every provider's keys are longer.
inline constexpr std::size_t kMaxShownText = 16;

// `"text"` (quoted as debug renderings quote) when it is at most kMaxShownText bytes, else
// `a string of N bytes (not shown)`.
std::string shown_text(std::string_view text);

// Whether a value of api_key_env may be shown: written as environment variables are, capital
// letters, digits and _, not starting with a digit, which keys are not.
bool shown_variable_name(std::string_view name);

}  // namespace korvalin
