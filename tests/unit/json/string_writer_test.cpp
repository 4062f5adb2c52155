#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "json/value.h"

namespace korvalin::json {
namespace {

// The escaper written byte by byte from JSON's rules: what the block scanner must agree with at
// every position, whatever falls on a block's edge.
std::string escaped_byte_by_byte(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string written(std::string_view text) {
  std::string out;
  write_string(text, out);
  return out;
}

TEST(WriteString, EveryControlByteQuoteAndBackslash) {
  struct Case {
    char byte;
    std::string_view escape;
  };
  const Case short_forms[] = {
      {'"', R"(\")"}, {'\\', R"(\\)"}, {'\n', R"(\n)"}, {'\r', R"(\r)"},
      {'\t', R"(\t)"}, {'\b', R"(\b)"}, {'\f', R"(\f)"},
  };
  for (const Case& c : short_forms) {
    EXPECT_EQ(written(std::string(1, c.byte)), "\"" + std::string(c.escape) + "\"") << int(c.byte);
  }
  // Every other control is \u00XX in lower-case hex; DEL and '/' need no escape.
  for (int c = 0; c < 0x20; ++c) {
    if (c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') continue;
    char expected[16];
    std::snprintf(expected, sizeof expected, "\"\\u%04x\"", c);
    EXPECT_EQ(written(std::string(1, static_cast<char>(c))), expected) << c;
  }
  EXPECT_EQ(written("\x7f/"), "\"\x7f/\"");
}

TEST(WriteString, TextWithoutEscapesIsCopiedAsItIs) {
  const std::string_view cases[] = {
      "",
      "a",
      "fifteen bytes!!",
      "sixteen bytes!!!",
      "seventeen bytes!!",
      // UTF-8 of two, three and four bytes, and bytes at and above 0x80 in every lane of a block.
      "naïve — 漢字 🙂 кириллица",
      "\x80\x81\xbf\xc0\xff\xfe\xe0\xa0\x80\xf4\x8f\xbf\xbf and the rest of a second block",
  };
  for (std::string_view text : cases) {
    EXPECT_EQ(written(text), "\"" + std::string(text) + "\"") << text;
  }
}

// An escape at every offset of texts around the lengths where the writer changes its step (16-byte
// blocks, 64-byte blocks taken while 80 bytes are left, the byte-wise tail), so that each falls at
// a block's first, middle and last byte, and in every part.
TEST(WriteString, EscapesAtEveryOffsetAroundBlockEdges) {
  for (std::size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 50u, 63u, 64u, 65u, 79u, 80u, 81u, 96u, 127u,
                             128u, 144u, 161u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
        std::string text(length, 'x');
        text[at] = special;
        EXPECT_EQ(written(text), escaped_byte_by_byte(text)) << "length " << length << " at " << at;
      }
    }
  }
}

// Two escapes at every pair of offsets of a text of two wide blocks and a tail: neighbours, the
// first and last bytes of a block, and a run that ends at one escape and starts after another.
TEST(WriteString, TwoEscapesAtEveryPairOfOffsets) {
  constexpr std::size_t kLength = 150;
  for (std::size_t first = 0; first < kLength; ++first) {
    for (std::size_t second = first + 1; second < kLength; ++second) {
      std::string text(kLength, 'y');
      text[first] = '\t';
      text[second] = '\x02';
      ASSERT_EQ(written(text), escaped_byte_by_byte(text)) << "at " << first << " and " << second;
    }
  }
}

TEST(WriteString, AllEscapesGrowTheOutputPastTheRoomOfTheText) {
  struct Case {
    std::string text;
  };
  const Case cases[] = {
      {std::string(1000, '"')},             // two bytes each
      {std::string(1000, '\x01')},          // six bytes each: five times the room of the text
      {std::string(33, '\x1e')},            // blocks and a tail, all six-byte escapes
      {"\x01" + std::string(64, 'a') + std::string(64, '\x02') + "b"},
  };
  for (const Case& c : cases) {
    const std::string out = written(c.text);
    EXPECT_EQ(out, escaped_byte_by_byte(c.text));
  }
}

TEST(WriteString, AppendsAfterWhatTheOutputHolds) {
  std::string out = "{\"a\":";
  write_string("line\none", out);
  out += ",\"b\":";
  write_string(std::string(40, '\\'), out);
  EXPECT_EQ(out, "{\"a\":\"line\\none\",\"b\":" + escaped_byte_by_byte(std::string(40, '\\')));
}

// What is written reads back as the text: source code and prose of the kind agents send, long
// enough to cross many blocks and to grow the output.
TEST(WriteString, ReadsBackAsTheText) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += "if (c == '\"') {\n\tpath = \"C:\\\\src\\\\main.cpp\";\r\n} // naïve → ok\x7f\x01 ";
    text += std::string(static_cast<std::size_t>(i % 23), 'x');
  }
  const std::string out = written(text);
  EXPECT_EQ(out, escaped_byte_by_byte(text));
  auto parsed = parse(out);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_NE(parsed->as_string(), nullptr);
  EXPECT_EQ(*parsed->as_string(), text);
}

}  // namespace
}  // namespace korvalin::json
