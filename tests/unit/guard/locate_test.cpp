// Places in a JSON body: the member path told to clients, and replacements widened to whole
// characters so the body stays valid JSON whatever bytes a span starts or ends on.

#include <gtest/gtest.h>

#include "guard/locate.h"

namespace korvalin::guard {
namespace {

Span at(std::string_view body, std::string_view piece, std::size_t skip_front = 0, std::size_t skip_back = 0) {
  const std::size_t b = body.find(piece);
  return {b + skip_front, b + piece.size() - skip_back};
}

TEST(Locate, PathsThroughObjectsAndArrays) {
  const std::string body =
      R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"user","content":[{"type":"text","text":"SECRET"}]}],"x y":{"k":"SECRET2"}})";
  const Span spans[] = {at(body, "SECRET\""), at(body, "SECRET2")};
  const Span first{spans[0].begin, spans[0].end - 1};
  const std::vector<Place> places = locate(body, std::vector<Span>{first, spans[1]});
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].path, "messages[1].content[0].text");
  // A member name that is not plain is not shown.
  EXPECT_EQ(places[1].path, "*.k");
  EXPECT_TRUE(places[1].in_string);
}

struct Widen {
  const char* name;
  std::string body;   // a JSON string's content, quoted
  std::size_t begin;  // offsets of the span in body
  std::size_t end;
  std::size_t want_begin;
  std::size_t want_end;
};

void PrintTo(const Widen& w, std::ostream* os) { *os << w.name; }

class Widening : public ::testing::TestWithParam<Widen> {};

TEST_P(Widening, KeepsEscapesAndCharactersWhole) {
  const Widen& w = GetParam();
  const std::vector<Place> places = locate(w.body, std::vector<Span>{{w.begin, w.end}});
  ASSERT_EQ(places.size(), 1u);
  ASSERT_EQ(places[0].pieces.size(), 1u);
  EXPECT_EQ(places[0].pieces[0].begin, w.want_begin);
  EXPECT_EQ(places[0].pieces[0].end, w.want_end);
}

INSTANTIATE_TEST_SUITE_P(
    Spans, Widening,
    ::testing::Values(
        // "ab\ncd": offsets 1 a, 2 b, 3 '\', 4 n, 5 c, 6 d, 7 quote.
        Widen{"plain", R"("ab\ncd")", 5, 7, 5, 7},
        Widen{"start_inside_escape", R"("ab\ncd")", 4, 6, 3, 6},
        Widen{"end_inside_escape", R"("ab\ncd")", 1, 4, 1, 5},
        // "a\u00e9b": 2 '\', 3 u, 4-7 hex.
        Widen{"start_inside_unicode_escape", R"("a\u00e9b")", 5, 9, 2, 9},
        Widen{"end_inside_unicode_escape", R"("a\u00e9b")", 1, 4, 1, 8},
        // A surrogate pair is one character: "x\ud83d\ude00y", pair at 2..14.
        Widen{"start_on_low_surrogate", R"("x\ud83d\ude00y")", 8, 15, 2, 15},
        Widen{"end_inside_high_surrogate", R"("x\ud83d\ude00y")", 1, 5, 1, 14},
        // An escaped backslash before n is no \n escape: "a\\nb" is a, \, n, b.
        Widen{"escaped_backslash", R"("a\\nb")", 4, 6, 4, 6},
        // UTF-8: "é" is two bytes at 2..4.
        Widen{"inside_utf8_sequence", "\"a\xc3\xa9" "b\"", 3, 5, 2, 5},
        Widen{"end_inside_utf8_sequence", "\"a\xc3\xa9" "b\"", 1, 3, 1, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// The structure between stays; every string the span touches (the member name "b" too) gives
// its part.
TEST(Locate, ASpanAcrossStringsIsReplacedStringByString) {
  const std::string body = R"({"a":"xxSECRET","b":"MORExx"})";
  const Span s{body.find("SECRET"), body.find("MORE") + 4};
  const std::vector<Place> places = locate(body, std::vector<Span>{s});
  std::vector<std::string> parts;
  for (const Span& p : places[0].pieces) parts.push_back(body.substr(p.begin, p.end - p.begin));
  EXPECT_EQ(parts, (std::vector<std::string>{"SECRET", "b", "MORE"}));
  EXPECT_EQ(places[0].path, "a");
}

TEST(Unescape, DecodesWhatJsonEscapes) {
  EXPECT_EQ(unescape(R"(a\/b\n\t\"\\)"), "a/b\n\t\"\\");
  EXPECT_EQ(unescape(R"(\u00e9\ud83d\ude00)"), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(unescape(R"(cut\)"), "cut\\");
  EXPECT_EQ(unescape(R"(\uZZZZ)"), R"(\uZZZZ)");
}

}  // namespace
}  // namespace korvalin::guard
