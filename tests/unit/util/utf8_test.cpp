#include "util/utf8.h"

#include <gtest/gtest.h>

namespace korvalin {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // valid multi-byte kept
      {"a\xFF" "b", "a" + R + "b"},                                        // byte that never starts a sequence
      {"\xE2\x82", R},                                                     // truncated 3-byte sequence: one U+FFFD
      {"\xE2\x82" "A", R + "A"},
      {"\xED\xA0\x80", R + R + R},                                         // surrogate: not a valid prefix
      {"\xC0\xAF", R + R},                                                 // overlong
      {"\xF4\x90\x80\x80", R + R + R + R},                                 // above U+10FFFF
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvalin
