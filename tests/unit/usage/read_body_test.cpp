/*
 * Tests read_body, which reads a whole response body for one Dialect and returns an optional
 * Usage. There is no value at all when the text is not JSON. Otherwise a Usage comes back, and
 * each of its counts is set only for a non-negative integer that fits 64 bits. The cases cover the
 * member names each dialect reads: chat reads only chat's names, while every other dialect reads
 * every API's names with chat's first. A last case checks, through a per-thread allocation
 * counter, that reading a very long body allocates nothing.
 */
#include "usage/read_body.h"

#include <gtest/gtest.h>

#include <string>

#include "allocation_count.h"
#include "usage_print.h"

namespace korvalin::usage {
namespace {

// All five dialects, so that the loops below cover each of them.
constexpr Dialect kDialects[] = {Dialect::Chat, Dialect::Completions, Dialect::Responses, Dialect::Messages,
                                 Dialect::Embeddings};

TEST(ReadBody, OnlyNonNegativeIntegersCount) {
  struct Case {
    const char* body;
    std::optional<std::uint64_t> input;
    std::optional<std::uint64_t> output;
  };
  // 18446744073709551615 is the largest 64-bit value and is kept. 12.0, "5", -1 and null leave
  // their count absent. JSON with a null usage, with no usage or with a top-level array still
  // gives a Usage, only with nothing set.
  const Case cases[] = {
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", 10, 5},
      {R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":0}})", 18446744073709551615ull, 0},
      {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":"5"}})", std::nullopt, std::nullopt},
      {R"({"usage":{"prompt_tokens":-1,"completion_tokens":null}})", std::nullopt, std::nullopt},
      {R"({"usage":{"prompt_tokens":12}})", 12, std::nullopt},
      {R"({"usage":null})", std::nullopt, std::nullopt},
      {R"({"choices":[]})", std::nullopt, std::nullopt},
      {R"([1,2])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto usage = read_body(c.body, Dialect::Chat);
    ASSERT_TRUE(usage.has_value()) << c.body;
    EXPECT_EQ(usage->input, c.input) << c.body;
    EXPECT_EQ(usage->output, c.output) << c.body;
  }
}

// Cached and reasoning tokens, as each API style reports them beside its input and output; none
// is added into another count.
TEST(ReadBody, CacheAndReasoningCountsOfEachStyle) {
  using D = Dialect;
  struct Case {
    const char* name;
    D dialect;
    const char* body;
    Usage expected;
  };
  const std::optional<std::uint64_t> none;
  // Expected values are listed as input, output, cache read, cache write and reasoning. Messages
  // puts cache_read_input_tokens into cache read and cache_creation_input_tokens into cache write,
  // and ignores the nested cache_creation object. total_tokens sets no count, and embeddings give
  // only input.
  const Case cases[] = {
      {"chat with details", D::Chat,
       R"({"usage":{"prompt_tokens":1200,"completion_tokens":80,"total_tokens":1280,)"
       R"("prompt_tokens_details":{"cached_tokens":1024,"audio_tokens":0},)"
       R"("completion_tokens_details":{"reasoning_tokens":64,"audio_tokens":0}}})",
       {1200, 80, 1024, none, 64}},
      {"chat without details", D::Chat, R"({"usage":{"prompt_tokens":12,"completion_tokens":5}})",
       {12, 5, none, none, none}},
      {"chat details of another form", D::Chat,
       R"({"usage":{"prompt_tokens":12,"completion_tokens":5,"prompt_tokens_details":null,)"
       R"("completion_tokens_details":{"reasoning_tokens":-3}}})",
       {12, 5, none, none, none}},
      {"chat names read only chat's details", D::Chat,
       R"({"usage":{"prompt_tokens":12,"completion_tokens":5,"cache_read_input_tokens":7,)"
       R"("cache_creation_input_tokens":8,"input_tokens_details":{"cached_tokens":9}}})",
       {12, 5, none, none, none}},
      {"responses with details", D::Responses,
       R"({"object":"response","usage":{"input_tokens":300,"input_tokens_details":{"cached_tokens":256},)"
       R"("output_tokens":40,"output_tokens_details":{"reasoning_tokens":32},"total_tokens":340}})",
       {300, 40, 256, none, 32}},
      {"responses without details", D::Responses, R"({"usage":{"input_tokens":3,"output_tokens":4}})",
       {3, 4, none, none, none}},
      {"messages with cache counts", D::Messages,
       R"({"type":"message","usage":{"input_tokens":31,"cache_creation_input_tokens":200,)"
       R"("cache_read_input_tokens":1000,"cache_creation":{"ephemeral_5m_input_tokens":200},"output_tokens":9}})",
       {31, 9, 1000, 200, none}},
      {"messages with null cache counts", D::Messages,
       R"({"usage":{"input_tokens":31,"cache_creation_input_tokens":null,"cache_read_input_tokens":null,)"
       R"("output_tokens":9}})",
       {31, 9, none, none, none}},
      {"messages without cache counts", D::Messages, R"({"usage":{"input_tokens":31,"output_tokens":9}})",
       {31, 9, none, none, none}},
      {"completions with chat's details", D::Completions,
       R"({"usage":{"prompt_tokens":7,"completion_tokens":9,"prompt_tokens_details":{"cached_tokens":4}}})",
       {7, 9, 4, none, none}},
      {"embeddings", D::Embeddings, R"({"usage":{"prompt_tokens":7,"total_tokens":7}})", {7, none, none, none, none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto usage = read_body(c.body, c.dialect);
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(usage->input, c.expected.input);
    EXPECT_EQ(usage->output, c.expected.output);
    EXPECT_EQ(usage->cache_read, c.expected.cache_read);
    EXPECT_EQ(usage->cache_write, c.expected.cache_write);
    EXPECT_EQ(usage->reasoning, c.expected.reasoning);
  }
}

// A chat answer is read by chat's names alone; an answer of any other API by every API's names,
// chat's first.
TEST(ReadBody, EveryDialectButChatReadsEveryApisNames) {
  // Only names of the non-chat styles: chat finds nothing and gives an empty Usage, while every
  // other dialect gives 31, 9, 1000, 200 and 4.
  const char* other_names =
      R"({"usage":{"input_tokens":31,"output_tokens":9,"cache_read_input_tokens":1000,)"
      R"("cache_creation_input_tokens":200,"output_tokens_details":{"reasoning_tokens":4}}})";
  // When both name sets are present, chat's win in every dialect: prompt_tokens 7 over
  // input_tokens 31, and the prompt details' 2 over the input details' 6.
  const char* both_names =
      R"({"usage":{"input_tokens":31,"output_tokens":9,"prompt_tokens":7,"completion_tokens":5,)"
      R"("input_tokens_details":{"cached_tokens":6},"prompt_tokens_details":{"cached_tokens":2}}})";
  const std::optional<std::uint64_t> none;
  for (Dialect dialect : kDialects) {
    SCOPED_TRACE(static_cast<int>(dialect));
    const bool chat = dialect == Dialect::Chat;
    EXPECT_EQ(read_body(other_names, dialect), (chat ? Usage{} : Usage{31, 9, 1000, 200, 4}));
    EXPECT_EQ(read_body(both_names, dialect), (Usage{7, 5, 2, none, none}));
  }
}

TEST(ReadBody, TextThatIsNotJsonHasNoUsage) {
  // Markup, empty text, a cut-off object and an object followed by more text all give no Usage.
  for (const char* body : {"<html>oops</html>", "", "{\"usage\":", "{} trailing"}) {
    EXPECT_FALSE(read_body(body, Dialect::Chat).has_value()) << body;
  }
}

// A count past 64 bits is a value of another form: that count stays absent and the rest of the
// text still counts.
TEST(ReadBody, CountPastSixtyFourBitsLeavesOnlyThatCountAbsent) {
  // One past the largest 64-bit value, so only input is absent while output still reads 4.
  auto usage = read_body(R"({"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":4}})", Dialect::Chat);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->input, std::nullopt);
  EXPECT_EQ(usage->output, 4u);
}

// A whole answer is read where it lies: however long it is, reading its usage allocates nothing,
// so the answer is never held a second time beside itself.
TEST(ReadBody, ReadingALongAnswerHoldsNothingOfIt) {
  // A 4 MiB message text and an embedding array of 200,001 numbers, built before counting starts.
  std::string content(4 * 1024 * 1024, 'x');
  std::string numbers;
  for (int i = 0; i < 200000; ++i) numbers += "0.012345,";
  numbers += "1";
  const std::string answers[] = {
      R"({"choices":[{"message":{"content":")" + content + R"("}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
      R"({"data":[{"embedding":[)" + numbers + R"(]}],"usage":{"prompt_tokens":3,"total_tokens":3}})",
  };
  for (Dialect dialect : kDialects) {
    for (const std::string& answer : answers) {
      // Only the read_body call lies between the two counts, so any allocation it makes on this
      // thread shows up as a difference.
      const std::size_t before = test_support::allocations_on_this_thread();
      auto usage = read_body(answer, dialect);
      EXPECT_EQ(test_support::allocations_on_this_thread(), before);
      ASSERT_TRUE(usage.has_value());
      EXPECT_EQ(usage->input, 3u);
    }
  }
}

}  // namespace
}  // namespace korvalin::usage
