#pragma once
// Client-chosen text in a log line (a model name, a path, a refusal message quoting the body)
// is cut to a bounded length, so that one request cannot write megabytes into the log. The cut
// is marked, and never splits a UTF-8 sequence.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvalin::log {

// The longest client-chosen text a log line carries whole.
inline constexpr std::size_t kMaxClientText = 256;

// `text` when it is at most `limit` bytes; otherwise its first bytes (up to `limit`, ending on a
// UTF-8 sequence boundary) followed by "…(+N bytes)".
std::string clip(std::string_view text, std::size_t limit = kMaxClientText);

}  // namespace korvalin::log
