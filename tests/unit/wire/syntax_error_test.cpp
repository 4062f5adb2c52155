// The fault scanner must call a text well-formed exactly when the parser does; otherwise a 400
// would lack a real position.

#include <gtest/gtest.h>

#include <simdjson.h>

#include <string>

#include "wire/syntax_error.h"

namespace korvalin::wire {
namespace {

// simdjson's DOM parser is the reference. padded_string puts the text into the padded buffer the
// parser reads, and a zero error code from get() means accepted.
bool parser_accepts(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  return !parser.parse(simdjson::padded_string(text)).get(root);
}

// Fails when the scanner finds a fault in text the parser accepts, or none in text it refuses. The
// message shows the first 60 bytes and the scanner's verdict.
void expect_agreement(const std::string& text) {
  auto fault = find_syntax_error(text);
  EXPECT_EQ(parser_accepts(text), !fault.has_value())
      << text.substr(0, 60) << (fault ? " scanner: " + fault->message : " scanner: fine");
}

// Builds depth copies of open, then inner, then depth copies of close; for example nest(2, "[",
// "1", "]") gives [[1]].
std::string nest(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Depths one below, at and one above kMaxNesting are tried. An inner value that is itself a
// container adds one more level: nest(kMaxNesting, "{\"a\":", "{}", "}") holds kMaxNesting + 1
// objects. Both sides must agree on exactly where the limit falls.
TEST(SyntaxError, AgreesWithTheParserAtTheNestingLimit) {
  for (std::size_t depth : {kMaxNesting - 1, kMaxNesting, kMaxNesting + 1}) {
    SCOPED_TRACE(depth);
    expect_agreement(nest(depth, "[", "", "]"));
    expect_agreement(nest(depth, "[", "1", "]"));
    expect_agreement(nest(depth, "[", "\"s\"", "]"));
    expect_agreement(nest(depth, "{\"a\":", "1", "}"));
    expect_agreement(nest(depth, "{\"a\":", "{}", "}"));
    expect_agreement(nest(depth, "{\"a\":", "[]", "}"));
    expect_agreement(nest(depth, "[{\"a\":", "1", "}]"));
    expect_agreement(nest(depth, "[1,", "[]", "]"));
  }
}

// Covers integer range edges, float overflow and underflow, escapes including lone and paired
// surrogates, raw multi-byte sequences, control bytes in strings and keys, whitespace, a byte
// order mark and trailing text.
TEST(SyntaxError, AgreesWithTheParserOnNumbersStringsAndLiterals) {
  const char* texts[] = {
      "0", "-0", "-0.0", "1e5", "1E+5", "1e-5", "-", "1.", ".5", "01", "-01", "1e", "1e+", "+1",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "123456789012345678901234567890.0", "1e308", "1.7976931348623157e308", "1.8e308", "1e-400",
      "0.0000000000000000000000000000001e-300", "1000000000000000000000000e300", "1e99999999999999999999",
      "1e-99999999999999999999", "\"\\u0000\"", "\"\\uD83D\\uDE00\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\ud83d\"",
      "\"\\ud83dx\"", "\"\\/\"", "\"\\a\"", "\"\x7f\"", "\"\xc3\xa9\"", "\"\xc3\"", "\"\xe0\x80\x80\"",
      "\"\xf4\x8f\xbf\xbf\"", "\"\xf4\x90\x80\x80\"", "\"\xf0\x80\x80\x80\"", "\"\xc1\xbf\"", "true", "tru",
      "nulls", "[true false]", "{\"a\" : 1 , \"b\" : [ ] }", "{\"a\":1,}", "[,1]", "{,}", "\"a\" \"b\"", " \t\r\n{}\n",
      "{}\v", "\xef\xbb\xbf{}", "[\"\x01\"]", "{\"\x01\":1}", "\"\\u00e9\"", "\"\\uzzzz\"", "\x00", "[]]", "{]",
  };
  for (const char* t : texts) expect_agreement(t);
}

TEST(SyntaxError, EveryPrefixOfAValidDocumentAgrees) {
  // Cuts a body anywhere: every unfinished form must be refused by both.
  const std::string doc = R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a\u00e9\n"}]}],)"
                          R"("temperature":-1.5e-3,"stop":["x"],"n":null,"b":true,"c":false,"d":18446744073709551615})";
  // n runs from 0 through doc.size(), so the empty text and the full document are checked along
  // with every cut in between.
  for (std::size_t n = 0; n <= doc.size(); ++n) expect_agreement(doc.substr(0, n));
}

}  // namespace
}  // namespace korvalin::wire
