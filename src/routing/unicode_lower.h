#pragma once
// Full Unicode lower-casing of UTF-8 text (default mapping, no locale tailoring).

#include <string>
#include <string_view>

namespace korvalin::routing {

// Each character is replaced by its full lower-case mapping, which may be longer than the
// character; a capital sigma that ends a word becomes the final sigma. Ill-formed UTF-8 never
// fails: each maximal ill-formed subsequence becomes U+FFFD. ASCII bytes are never part of such
// a subsequence, so they survive as they would in well-formed text.
std::string to_lower_unicode(std::string_view text);

}  // namespace korvalin::routing
