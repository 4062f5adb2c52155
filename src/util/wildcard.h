#pragma once
// Names matched against patterns a user writes in the configuration, where `*` stands for any
// run of characters (none included) and every other character for itself: `claude-*-haiku-*`.
// No other character is special, so a model name is never read as a regular expression.

#include <string_view>

namespace korvalin {

// Whether `pattern` matches all of `text`. Linear in their lengths times the number of `*`s, with
// no backtracking blow-up: each `*` only ever moves forward.
constexpr bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos;  // the last `*` seen in the pattern
  std::size_t resume = 0;                     // where in text that `*` would stop next
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace korvalin
