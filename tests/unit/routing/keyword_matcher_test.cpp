#include "routing/keyword_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::routing {
namespace {

// The behaviour the matcher must reproduce: keywords tested one by one, first hit wins.
std::size_t naive_first_match(const std::vector<std::string_view>& keywords, std::string_view text) {
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    if (!keywords[i].empty() && text.find(keywords[i]) != std::string_view::npos) return i;
  }
  return KeywordMatcher::npos;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Overlapping keywords: prefixes, suffixes, one inside another, repeats, trailing spaces.
const std::vector<std::string_view> kKeywords = {
    "hers", "his", "she", "he", "ls ", "tools ", "how does it work", "how does", "bug", "debug",
    "",     "aa",  "aaa", "a-b", "he"};

struct MatchCase {
  std::string_view text;
  bool fold;
  std::size_t expected;
};

TEST(KeywordMatcher, FindsTheEarliestListedKeywordNotTheEarliestInText) {
  const KeywordMatcher matcher(kKeywords);
  const std::vector<MatchCase> cases = {
      {"", false, KeywordMatcher::npos},
      {"xyz", false, KeywordMatcher::npos},
      {"ushers", false, 0},                  // "she", "he" and "hers" all end inside; "hers" is listed first
      {"he said his", false, 1},             // "his" occurs after "he" in the text but is listed earlier
      {"what tools do", false, 4},           // "ls " found through the failure link of "tools "
      {"tools", false, KeywordMatcher::npos},  // no trailing space, no keyword
      {"how does it", false, 7},
      {"so how does it work?", false, 6},
      {"this", false, 1},                    // "his" inside a word
      {"please debug", false, 8},            // "bug" is listed before "debug" and lies inside it
      {"aaa", false, 11},
      {"a-b", false, 13},
      {"HERS", false, KeywordMatcher::npos},  // exact mode keeps capitals
      {"HERS", true, 0},
      {"TOOLS DO", true, 4},
      {std::string_view("\xff\0he", 4), false, 3},  // any byte value, NUL included
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.fold ? " (folded)" : ""));
    EXPECT_EQ(matcher.first_match(c.text, c.fold), c.expected);
  }
}

TEST(KeywordMatcher, AgreesWithKeywordByKeywordSearchOnRandomTexts) {
  const KeywordMatcher matcher(kKeywords);
  // Letters the keywords use, their capitals and a few others, so that partial matches abound.
  const std::string alphabet = "hersiltowdbugaHERSLTOW -x\n\xff";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string text(length(rng), ' ');
    for (char& c : text) c = alphabet[pick(rng)];
    ASSERT_EQ(matcher.first_match(text, false), naive_first_match(kKeywords, text)) << text;
    ASSERT_EQ(matcher.first_match(text, true), naive_first_match(kKeywords, ascii_lower(text))) << text;
  }
}

TEST(KeywordMatcher, AgreesOnLongTextsWalkedInSeveralStretches) {
  const KeywordMatcher matcher(kKeywords);
  const std::string alphabet = "hersiltowdbugaHERSLTOW -x\n\xff";
  std::mt19937 rng(777);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(200, 1500);
  for (int round = 0; round < 2000; ++round) {
    std::string text(length(rng), ' ');
    for (char& c : text) c = alphabet[pick(rng)];
    ASSERT_EQ(matcher.first_match(text, false), naive_first_match(kKeywords, text)) << text.size();
    ASSERT_EQ(matcher.first_match(text, true), naive_first_match(kKeywords, ascii_lower(text))) << text.size();
  }
}

TEST(KeywordMatcher, FindsTheLongestKeywordAtEveryPositionOfALongText) {
  const KeywordMatcher matcher(kKeywords);
  const std::string_view keyword = "how does it work";  // the longest: it straddles every cut somewhere
  for (std::size_t size : {255u, 256u, 257u, 1000u, 1001u, 1002u, 1003u, 4099u}) {
    for (std::size_t at = 0; at + keyword.size() <= size; ++at) {
      std::string text(size, 'z');
      text.replace(at, keyword.size(), keyword);
      ASSERT_EQ(matcher.first_match(text, false), 6u) << size << " at " << at;
      text[at + keyword.size() - 1] = 'K';  // one byte short: only "how does" remains
      ASSERT_EQ(matcher.first_match(text, false), 7u) << size << " at " << at;
    }
  }
}

TEST(KeywordMatcher, NoKeywordsMatchesNothing) {
  const KeywordMatcher none(std::vector<std::string_view>{});
  EXPECT_EQ(none.first_match("anything", false), KeywordMatcher::npos);
  const KeywordMatcher only_empty(std::vector<std::string_view>{""});
  EXPECT_EQ(only_empty.first_match("anything", true), KeywordMatcher::npos);
}

}  // namespace
}  // namespace korvalin::routing
