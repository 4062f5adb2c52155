// Building the response head from libcurl's header lines.

#include <gtest/gtest.h>

#include "http_client/head_parser.h"

namespace korvalin::http_client {
namespace {

using Line = HeadParser::Line;

TEST(HeadParser, ReadsStatusAndLowerCasedFieldsInOrder) {
  HeadParser parser;
  EXPECT_EQ(parser.feed("HTTP/1.1 404 Not Found\r\n"), Line::Status);
  EXPECT_EQ(parser.feed("Content-Type:  application/json \r\n"), Line::Field);
  EXPECT_EQ(parser.feed("X-Request-ID:abc\r\n"), Line::Field);
  EXPECT_EQ(parser.feed("set-cookie: a=1\r\n"), Line::Field);
  EXPECT_EQ(parser.feed("Set-Cookie: b=2\r\n"), Line::Field);
  EXPECT_EQ(parser.feed("\r\n"), Line::End);
  EXPECT_EQ(parser.status(), 404);
  EXPECT_TRUE(parser.has_field("x-request-id"));
  const ResponseHead head = parser.take_head();
  const Headers expected = {{"content-type", "application/json"},
                            {"x-request-id", "abc"},
                            {"set-cookie", "a=1"},
                            {"set-cookie", "b=2"}};
  EXPECT_EQ(head.headers, expected);
}

TEST(HeadParser, EveryStatusLineStartsAFreshHead) {
  HeadParser parser;
  parser.feed("HTTP/1.1 302 Found\r\n");
  parser.feed("Location: /next\r\n");
  parser.feed("\r\n");
  parser.feed("HTTP/2 200\r\n");
  parser.feed("Server: x\r\n");
  EXPECT_EQ(parser.status(), 200);
  EXPECT_FALSE(parser.has_field("location"));
  EXPECT_EQ(parser.take_head().headers, (Headers{{"server", "x"}}));
}

TEST(HeadParser, OddLines) {
  struct Case {
    const char* line;
    Line kind;
  };
  const Case cases[] = {
      {"\n", Line::End},
      {"\r\n", Line::End},
      {"no colon here\r\n", Line::Other},
      {": empty name\r\n", Line::Other},
  };
  for (const Case& c : cases) {
    HeadParser parser;
    parser.feed("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(parser.feed(c.line), c.kind) << c.line;
  }
  HeadParser broken;
  broken.feed("HTTP/1.1 2x0 Odd\r\n");
  EXPECT_EQ(broken.status(), 0);
}

TEST(HeadParser, FoldedLineContinuesThePreviousValue) {
  HeadParser parser;
  parser.feed("HTTP/1.1 200 OK\r\n");
  parser.feed("X-Long: first\r\n");
  parser.feed("   second\r\n");
  EXPECT_EQ(parser.take_head().headers, (Headers{{"x-long", "first second"}}));
}

}  // namespace
}  // namespace korvalin::http_client
