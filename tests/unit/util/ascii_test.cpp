/*
 * Checks three ASCII predicates against byte-by-byte expectations: whether one byte may appear in
 * an HTTP token, whether a whole string is a token, and whether a header field value is free of
 * CR, LF and NUL.
 */
#include "util/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalin {
namespace {

TEST(AsciiToken, AcceptsExactlyTheTokenCharacters) {
  // RFC 9110: visible ASCII except the delimiters "(),/:;<=>?@[\]{} and the double quote.
  constexpr std::string_view kDelimiters = "\"(),/:;<=>?@[\\]{}";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // Space (0x20), DEL (0x7f) and every byte from 0x80 up fall outside this range, so each
    // non-ASCII byte must be refused too.
    const bool expected = b > 0x20 && b < 0x7f && kDelimiters.find(c) == std::string_view::npos;
    EXPECT_EQ(ascii::is_tchar(c), expected) << "byte " << b;
  }
}

TEST(AsciiToken, NeedsAtLeastOneCharacterAndNoOtherKind) {
  EXPECT_TRUE(ascii::is_token("application"));
  EXPECT_TRUE(ascii::is_token("vnd.example+json"));
  EXPECT_TRUE(ascii::is_token("X-Custom_Header~1"));
  EXPECT_FALSE(ascii::is_token(""));
  EXPECT_FALSE(ascii::is_token("a b"));
  EXPECT_FALSE(ascii::is_token("text/plain"));
  EXPECT_FALSE(ascii::is_token("caf\xC3\xA9"));
  EXPECT_FALSE(ascii::is_token(std::string("a\0b", 3)));
}

TEST(AsciiFieldValue, OnlyLineEndsAndNulAreUnsafe) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool expected = b != '\r' && b != '\n' && b != 0;
    // Each byte sits between two letters, so only the byte under test can make the value unsafe.
    EXPECT_EQ(ascii::is_safe_field_value(std::string("a") + c + "z"), expected) << "byte " << b;
  }
  EXPECT_TRUE(ascii::is_safe_field_value(""));
  EXPECT_FALSE(ascii::is_safe_field_value("ends with\n"));
}

}  // namespace
}  // namespace korvalin
