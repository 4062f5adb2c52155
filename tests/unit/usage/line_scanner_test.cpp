/*
 * Tests the scanner that pulls token usage out of event-stream data lines that arrive in chunks
 * cut anywhere. Each test feeds a fresh LineScanner and collects the Usage values that each feed
 * returns. A line counts only once its line end has arrived, so the scanner holds an unfinished
 * line between calls. The cases cover line-end forms, cuts between chunks, which usage objects
 * count, the cached and reasoning details, and the bound kMaxPendingLine on a held unfinished
 * line, read back through pending_bytes.
 */
#include "usage/line_scanner.h"

#include <gtest/gtest.h>

#include <numeric>

namespace korvalin::usage {
namespace {

// Joins the results of every feed in order. The scanner must be the same one across chunks because
// it holds the unfinished line between calls.
std::vector<Usage> feed_all(LineScanner& scanner, const std::vector<std::string>& chunks) {
  std::vector<Usage> all;
  for (const auto& chunk : chunks) {
    auto found = scanner.feed(chunk);
    all.insert(all.end(), found.begin(), found.end());
  }
  return all;
}

// A complete chat chunk whose counts, 12 and 7, are the pair that most cases expect.
const std::string kUsage = R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":7}})";

TEST(LineScanner, LineFormsAndUsageRules) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
  };
  // Worked cases: in "split across chunks" the JSON is cut 20 bytes in, and the line counts only
  // when the lone "\n" arrives. In the mixed case, "data: x" and "data: y" are not JSON and add
  // nothing, and "\r\r" ends a usage line and then an empty one, leaving three usages.
  const Case cases[] = {
      {"space after colon", {"data: " + kUsage + "\n\n"}, {{12, 7}}},
      {"no space after colon", {"data:" + kUsage + "\n"}, {{12, 7}}},
      {"crlf", {"data: " + kUsage + "\r\n\r\n"}, {{12, 7}}},
      {"split across chunks counts once", {"data: " + kUsage.substr(0, 20), kUsage.substr(20), "\n"}, {{12, 7}}},
      {"no final line feed: not counted", {"data: " + kUsage}, {}},
      {"zero and zero counts nothing", {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})" "\n"}, {}},
      {"one member missing counts nothing", {R"(data: {"usage":{"prompt_tokens":12}})" "\n"}, {}},
      {"twelve and zero count", {R"(data: {"usage":{"prompt_tokens":12,"completion_tokens":0}})" "\n"}, {{12, 0}}},
      {"negative or fractional count as absent",
       {R"(data: {"usage":{"prompt_tokens":-1,"completion_tokens":3}})" "\n"
        R"(data: {"usage":{"prompt_tokens":1.5,"completion_tokens":3}})" "\n"},
       {}},
      {"done and comments and blank lines skipped", {"data: [DONE]\n", "data:[DONE]\n", ": ping\n", "\n", "event: x\n"}, {}},
      {"not JSON skipped", {"data: {not json\n", "data: \xff\xfe\n"}, {}},
      {"every usage line counts", {"data: " + kUsage + "\ndata: " + kUsage + "\n"}, {{12, 7}, {12, 7}}},
      {"data prefix must start the line", {" data: " + kUsage + "\n", "DATA: " + kUsage + "\n"}, {}},
      {"bare cr ends lines", {"data: " + kUsage + "\rdata: " + kUsage + "\r"}, {{12, 7}, {12, 7}}},
      {"crlf split across chunks", {"data: " + kUsage + "\r", "\ndata: " + kUsage + "\r\n"}, {{12, 7}, {12, 7}}},
      {"cr at the end is a line end", {"data: " + kUsage + "\r"}, {{12, 7}}},
      {"every line-end form mixed in one chunk",
       {"data: x\rdata: " + kUsage + "\ndata: y\r\ndata: " + kUsage + "\r\rdata: " + kUsage + "\n"},
       {{12, 7}, {12, 7}, {12, 7}}},
      {"usage named through escapes",
       {R"(data: {"\u0075sage":{"prompt_tokens":3,"completion_tokens":4}})" "\n"
        R"(data: {"usag\u0065":{"prompt_tokens":5,"completion_tokens":6}})" "\n"},
       {{3, 4}, {5, 6}}},
      {"the word in text alone counts nothing",
       {R"(data: {"choices":[{"delta":{"content":"usage: prompt_tokens 3"}}]})" "\n"}, {}},
  };
  for (const auto& c : cases) {
    // A new scanner per case, so that no held rest of one case reaches the next.
    LineScanner scanner;
    auto found = feed_all(scanner, c.chunks);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    // value() throws if a returned Usage lacks input or output, so each usage returned must carry
    // both counts.
    for (const auto& u : found) got.emplace_back(u.input.value(), u.output.value());
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

using Counts = std::vector<std::uint64_t>;  // input, output, cache read, cache write, reasoning

// The cached and reasoning tokens a usage chunk details come with its counts, wherever the
// stream is cut.
TEST(LineScanner, DetailCountsComeWithTheirLine) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Counts> expected;
  };
  // A content line whose text holds "cached_tokens 9": the expected counts show that text in a
  // message never sets a detail count.
  const std::string content = R"(data: {"choices":[{"delta":{"content":"cached_tokens 9"}}]})" "\n\n";
  const Case cases[] = {
      {"with details",
       content + R"(data: {"choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":80,)"
                 R"("prompt_tokens_details":{"cached_tokens":1024},"completion_tokens_details":{"reasoning_tokens":64}}})"
                 "\n\ndata: [DONE]\n\n",
       {{1200, 80, 1024, 0, 64}}},
      {"without details", content + "data: " + kUsage + "\r\n\r\n", {{12, 7, 0, 0, 0}}},
      {"details of another form",
       R"(data: {"usage":{"prompt_tokens":5,"completion_tokens":6,"prompt_tokens_details":{"cached_tokens":1.5},)"
       R"("completion_tokens_details":[]}})" "\n",
       {{5, 6, 0, 0, 0}}},
      {"details alone count nothing",
       R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0,"prompt_tokens_details":{"cached_tokens":3}}})" "\n"
       R"(data: {"usage":{"prompt_tokens_details":{"cached_tokens":3}}})" "\n",
       {}},
      {"anthropic names are not chat's",
       R"(data: {"usage":{"prompt_tokens":5,"completion_tokens":6,"cache_read_input_tokens":3,)"
       R"("cache_creation_input_tokens":4}})" "\n",
       {{5, 6, 0, 0, 0}}},
  };
  auto scan = [](const std::vector<std::string>& chunks) {
    LineScanner scanner;
    std::vector<Counts> got;
    for (const auto& u : feed_all(scanner, chunks)) {
      // A usage line comes with every count set.
      got.push_back(
          {u.input.value(), u.output.value(), u.cache_read.value(), u.cache_write.value(), u.reasoning.value()});
    }
    return got;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan({c.stream}), c.expected);
    // Every cut from 1 to size-1 splits the stream into two chunks, including cuts inside "\r\n",
    // inside a member name and inside a number, and each split must give the same counts as the
    // whole stream. ASSERT stops the case at the first cut that differs.
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
      ASSERT_EQ(scan({c.stream.substr(0, cut), c.stream.substr(cut)}), c.expected) << "cut at " << cut;
    }
  }
}

TEST(LineScanner, LongUnterminatedRestIsDroppedAndScanningRecovers) {
  LineScanner scanner;
  // A 70,000-byte line without a line feed arrives in pieces: the held rest never passes the bound.
  std::string piece(10000, 'x');
  // Seven pieces of 10,000 bytes make 70,000 bytes with no line end, and the bound is checked
  // after every feed.
  for (int i = 0; i < 7; ++i) {
    scanner.feed(piece);
    EXPECT_LE(scanner.pending_bytes(), LineScanner::kMaxPendingLine);
  }
  // A rest of exactly the bound is kept.
  LineScanner exact;
  // A rest of exactly kMaxPendingLine bytes stays held, so a rest is dropped only once it is
  // longer than the bound.
  exact.feed(std::string(LineScanner::kMaxPendingLine, 'y'));
  EXPECT_EQ(exact.pending_bytes(), LineScanner::kMaxPendingLine);
  // After the long line ends, the next usage line is read again.
  auto found = scanner.feed("\ndata: " + kUsage + "\n");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].input, 12u);
}

TEST(LineScanner, TailOfAnOverLongLineIsNotScannedAsALine) {
  LineScanner scanner;
  // The line passes the bound, then its tail looks like a usage line: still the same line.
  std::vector<std::string> chunks{"data: " + std::string(LineScanner::kMaxPendingLine, 'x'),
                                  "data: " + kUsage + "\n", "data: " + kUsage + "\n"};
  EXPECT_EQ(feed_all(scanner, chunks).size(), 1u);
  EXPECT_EQ(scanner.pending_bytes(), 0u);
}

TEST(LineScanner, UsageLineLongerThanTheBoundIsNotCounted) {
  LineScanner scanner;
  std::string padding(70000, ' ');
  // The usage object sits after more than 70,000 bytes of padding, so the line passes the bound
  // long before its usage is reached.
  std::string line = R"(data: {"pad":")" + std::string(70000, 'p') + R"(","usage":{"prompt_tokens":1,"completion_tokens":1}})";
  std::vector<std::string> chunks;
  // The line is fed in pieces of 16,384 bytes, and the final "\n" ends it after its held rest has
  // been dropped.
  for (std::size_t i = 0; i < line.size(); i += 16384) chunks.push_back(line.substr(i, 16384));
  chunks.push_back("\n");
  EXPECT_TRUE(feed_all(scanner, chunks).empty());
}

}  // namespace
}  // namespace korvalin::usage
