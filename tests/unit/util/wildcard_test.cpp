#include "util/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalin {
namespace {

TEST(Wildcard, StarStandsForAnyRunAndNothingElseIsSpecial) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"gpt-4o", "gpt-4o", true},
      {"gpt-4o", "gpt-4o-mini", false},  // the whole name, not a prefix
      {"gpt-4o", "gpt-4", false},
      {"claude-*-haiku-*", "claude-3-5-haiku-20241022", true},
      {"claude-*-haiku-*", "claude-haiku-4-5", false},
      {"claude-*haiku*", "claude-haiku-4-5", true},
      {"*-nano", "gpt-4.1-nano", true},
      {"*-nano", "gpt-4.1-nano-2025", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"**x", "x", true},
      {"", "", true},
      {"", "x", false},
      {"gpt-4.1", "gpt-4x1", false},  // '.' is a dot
      {"m?", "mx", false},            // and '?' a question mark
      {"m?", "m?", true},
      {"[ab]", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
  }
}

TEST(Wildcard, ManyStarsOverALongMissStayLinear) {
  // A backtracking matcher takes exponential time here; this one returns at once.
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const std::string text(20000, 'a');
  EXPECT_FALSE(wildcard_match(pattern, text));
}

}  // namespace
}  // namespace korvalin
