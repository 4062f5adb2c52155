/*
 * Checks the JSON value parser and writer together: a text is parsed, written back with to_string,
 * and compared. Written objects come out with keys sorted and no spaces, and numbers keep their
 * form, so 2.0 stays 2.0 and 18446744073709551615 stays exact. A repeated key keeps its first
 * value, and a failed parse carries a message.
 */
#include "json/value.h"

#include <gtest/gtest.h>

namespace korvalin::json {
namespace {

TEST(Json, RoundTripSortsObjectMembersAndKeepsNumberKinds) {
  auto v = parse(R"({"b": [1, -2, 18446744073709551615, 1.5, 1e400], "a": {"z": null, "y": true}, "c": "é\u0001"})");
  // 1e400 is out of range for a double: the parser refuses it rather than inventing a value.
  ASSERT_FALSE(v.ok());
  auto w = parse(R"({"b": [1, -2, 18446744073709551615, 1.5, 2.0], "a": {"z": null, "y": true}, "c": "é\u0001"})");
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(to_string(*w), R"({"a":{"y":true,"z":null},"b":[1,-2,18446744073709551615,1.5,2.0],"c":"é\u0001"})");
}

TEST(Json, RepeatedKeysKeepTheFirstOccurrenceAtEveryDepth) {
  auto v = parse(R"({"a": 1, "b": [{"c": "first", "c": "second"}], "a": 2})");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(to_string(*v), R"({"a":1,"b":[{"c":"first"}]})");
}

TEST(Json, ParseErrorsAreMessages) {
  // The inputs are empty, an unclosed object, a trailing comma, text after the value, and a string
  // holding the byte 0xFF, which never appears in UTF-8.
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "\"\xff\""}) {
    auto v = parse(bad);
    EXPECT_FALSE(v.ok()) << bad;
    if (!v.ok()) {
      EXPECT_FALSE(v.error().empty());
    }
  }
}

TEST(Json, WriteStringEscapesControlCharacters) {
  std::string out;
  write_string("\t\r\n\b\f\x1f\"\\/", out);
  EXPECT_EQ(out, R"("\t\r\n\b\f\u001f\"\\/")");
}

}  // namespace
}  // namespace korvalin::json
