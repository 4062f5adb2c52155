#include "json/scratch_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalin::json {
namespace {

std::string_view first_string(simdjson::dom::parser& parser, const std::string& text) {
  std::string_view out;
  EXPECT_FALSE(parser.parse(text).at_key("k").get_string().get(out));
  return out;
}

// The thread's parser is lent to one borrower at a time: a second borrow while the first is
// alive, or a document over the bound, parses with a parser of its own, so neither overwrites
// what the other returned.
TEST(ScratchParser, LendsTheThreadsParserToOneBorrowerAtATime) {
  const std::string big = R"({"k":"big","pad":")" + std::string(kScratchParserBytes, 'x') + R"("})";
  simdjson::dom::parser* lent = nullptr;
  {
    ScratchParser outer(20);
    lent = &outer.get();
    const std::string_view a = first_string(outer.get(), R"({"k":"outer"})");
    {
      ScratchParser inner(20);
      ScratchParser large(big.size());
      EXPECT_NE(&inner.get(), lent);
      EXPECT_NE(&large.get(), lent);
      EXPECT_EQ(first_string(inner.get(), R"({"k":"inner"})"), "inner");
      EXPECT_EQ(first_string(large.get(), big), "big");
    }
    EXPECT_EQ(a, "outer");  // intact after the others parsed
  }
  // Given back: the next borrower on this thread gets it again.
  ScratchParser again(20);
  EXPECT_EQ(&again.get(), lent);
}

}  // namespace
}  // namespace korvalin::json
