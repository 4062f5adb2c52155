#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalin {
namespace {

// The edges of every lead byte's range, each as a whole text: the sequence length at offset 0
// and the first invalid offset must agree on them.
TEST(Utf8SequenceLength, FollowsTheWellFormedTable) {
  struct Case {
    std::string bytes;
    std::size_t length;  // at offset 0; 0 when not well-formed there
  };
  const Case cases[] = {
      {"A", 1},
      {std::string("\0", 1), 1},
      {"\x7F", 1},
      {"\x80", 0},                  // a continuation byte cannot lead
      {"\xC0\x80", 0},              // overlong
      {"\xC1\xBF", 0},              // overlong
      {"\xC2\x80", 2},
      {"\xDF\xBF", 2},
      {"\xC2" "A", 0},              // the continuation byte is missing
      {"\xC2", 0},                  // truncated at the end
      {"\xE0\x9F\xBF", 0},          // overlong
      {"\xE0\xA0\x80", 3},
      {"\xE1\x80\x80", 3},
      {"\xEC\xBF\xBF", 3},
      {"\xED\x9F\xBF", 3},          // U+D7FF, the last before the surrogates
      {"\xED\xA0\x80", 0},          // U+D800, a surrogate
      {"\xEE\x80\x80", 3},
      {"\xEF\xBF\xBF", 3},
      {"\xE2\x82", 0},              // truncated
      {"\xE2\x82" "A", 0},          // third byte not a continuation
      {"\xF0\x8F\xBF\xBF", 0},      // overlong
      {"\xF0\x90\x80\x80", 4},
      {"\xF3\xBF\xBF\xBF", 4},
      {"\xF4\x8F\xBF\xBF", 4},      // U+10FFFF
      {"\xF4\x90\x80\x80", 0},      // above U+10FFFF
      {"\xF0\x9F\x98", 0},          // truncated
      {"\xF0\x9F\x98\xC0", 0},      // fourth byte not a continuation
      {"\xF5\x80\x80\x80", 0},
      {"\xFF", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(first_invalid_utf8(c.bytes), c.length == c.bytes.size() ? std::string_view::npos : 0)
        << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8SequenceLength, ReadsAtAnOffsetWithinTheText) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8_sequence_length(text, 1), 2u);
  EXPECT_EQ(utf8_sequence_length(text, 2), 0u);  // inside a sequence
  EXPECT_EQ(utf8_sequence_length(text, 3), 4u);
  EXPECT_EQ(utf8_sequence_length(text, text.size()), 0u);
  // A sequence cut by the end of the view is not read past it.
  EXPECT_EQ(utf8_sequence_length(std::string_view(text).substr(0, 6), 3), 0u);
}

TEST(FirstInvalidUtf8, NamesTheOffsetOfTheFirstBadSequence) {
  EXPECT_EQ(first_invalid_utf8(""), std::string_view::npos);
  EXPECT_EQ(first_invalid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"), std::string_view::npos);
  EXPECT_EQ(first_invalid_utf8("model: \xC3\x28"), 7u);
  EXPECT_EQ(first_invalid_utf8("\xC3\xA9\xED\xA0\x80\xFF"), 2u);
  EXPECT_EQ(first_invalid_utf8("ok\xE2\x82"), 2u);  // truncated at the very end
}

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
      {"\xF0\x9F\x98" "x\xC3\xA9", R + "x\xC3\xA9"},                       // truncated 4-byte, then valid text
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
      // Past the eight-byte ASCII stride: bad bytes at and after a word boundary, valid text between.
      {"01234567\xFF" "89abcdef", "01234567" + R + "89abcdef"},
      {"0123456789abcdef caf\xC3\xA9 0123456789abcd\xE2\x82", "0123456789abcdef caf\xC3\xA9 0123456789abcd" + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(utf8_lossy(std::string(c.in)), c.out) << c.in;  // the overload that keeps a valid string
  }
}

}  // namespace
}  // namespace korvalin
