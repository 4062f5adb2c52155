/*
 * Checks EventScanner, which reads a server-sent event stream of one of three dialects, Responses,
 * Messages and Completions, and keeps only the token counts it reports. Streams are built with
 * event() and the helpers below and fed through scan(), which copies the scanner's Usage into
 * Counts so expected totals compare with == and print readably. Each stream is fed whole and also
 * split at every point, since the scanner must give the same counts however its input is cut. The
 * cases fix where each dialect's counts sit and which texts merely look like them. The last test
 * uses the thread's allocation count to show a multi-megabyte line is read without taking memory.
 */
#include "usage/event_scanner.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "allocation_count.h"

namespace korvalin::usage {
namespace {

// Far below the length of the lines the scanner reads whole.
static_assert(sizeof(EventScanner) <= 2048);

// Short name for std::nullopt, so expected counts read as {25, none}.
constexpr std::nullopt_t none = std::nullopt;

// A scanner's totals: input and output, then the cache and reasoning counts (absent unless named).
struct Counts {
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;
  // The last three members default to none, so {3, 4} expects the scanner to find no cache or
  // reasoning count at all.
  std::optional<std::uint64_t> cache_read = none;
  std::optional<std::uint64_t> cache_write = none;
  std::optional<std::uint64_t> reasoning = none;
  // Compares all five members, so a count the scanner finds where a case expects none fails the
  // case just as a wrong number does.
  bool operator==(const Counts&) const = default;
};

// Prints Counts in member order for failure messages, with none for an absent count, as {12, 34,
// 0, none, 0}.
std::ostream& operator<<(std::ostream& out, const Counts& c) {
  auto put = [&](const std::optional<std::uint64_t>& n) -> std::ostream& {
    return n ? out << *n : out << "none";
  };
  out << "{";
  put(c.input) << ", ";
  put(c.output) << ", ";
  put(c.cache_read) << ", ";
  put(c.cache_write) << ", ";
  return put(c.reasoning) << "}";
}

// Feeds the pieces in order to a fresh scanner of the dialect and copies its Usage, so each call
// stands alone.
Counts scan(Dialect dialect, const std::vector<std::string_view>& pieces) {
  EventScanner scanner(dialect);
  for (auto piece : pieces) scanner.feed(piece);
  const Usage& u = scanner.usage();
  return {u.input, u.output, u.cache_read, u.cache_write, u.reasoning};
}

// Builds one event: an event line when a name is given, then a single data line and the blank line
// that ends it. An empty name gives a bare data line, the form the Completions streams here use.
std::string event(std::string_view name, std::string_view json) {
  std::string out;
  if (!name.empty()) out.append("event: ").append(name).append("\n");
  return out.append("data: ").append(json).append("\n\n");
}

// A Responses event of the given type whose usage sits at response.usage. Non-terminal events here
// pass null as their usage.
std::string responses_usage(std::string_view type, std::string_view usage) {
  return R"({"type":")" + std::string(type) + R"(","sequence_number":9,"response":{"id":"resp_1","usage":)" +
         std::string(usage) + "}}";
}

// Text that looks like a usage member but stands inside a JSON string with escaped quotes. Each of
// the three streams carries it, and its 99s must never be counted.
const std::string kQuotedUsage = R"(say \"usage\":{\"input_tokens\":99,\"output_tokens\":99}")";

// A Responses stream whose only counts are those of response.completed: 12 and 34, with
// cached_tokens 0 read as cache_read and reasoning_tokens 0 as reasoning.
const std::string kResponsesStream =
    event("response.created", responses_usage("response.created", "null")) +
    event("response.in_progress", responses_usage("response.in_progress", "null")) +
    event("response.output_text.delta",
          R"({"type":"response.output_text.delta","sequence_number":2,"output_index":0,"delta":")" + kQuotedUsage +
              "}") +
    event("response.completed",
          R"({"type":"response.completed","sequence_number":3,"response":{"id":"resp_1","status":"completed",)"
          R"("output":[{"type":"message","content":[{"type":"output_text","text":")" +
              kQuotedUsage +
              R"(}]}],"usage":{"input_tokens":12,"input_tokens_details":{"cached_tokens":0},"output_tokens":34,)"
              R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":46}}})");

// A Messages stream. message_start gives input 25 and output 1, then two message_deltas give 3 and
// 15. The expected output is 15, so each delta replaces the output count rather than adding to it.
const std::string kMessagesStream =
    event("message_start",
          R"({"type":"message_start","message":{"id":"msg_1","role":"assistant","content":[],)"
          R"("usage":{"input_tokens":25,"output_tokens":1}}})") +
    event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
    event("ping", R"({"type": "ping"})") +
    event("content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + kQuotedUsage + "}}") +
    event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":3}})") +
    event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
    event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":15}})") +
    event("message_stop", R"({"type":"message_stop"})");

const std::string kCompletionsChunk =
    R"({"id":"cmpl-1","object":"text_completion","choices":[{"text":")" + kQuotedUsage + R"(,"index":0}]})";
// A Completions stream of data lines only, with the usage in a chunk with no choices, then [DONE];
// expected 5 and 7.
const std::string kCompletionsStream =
    event("", kCompletionsChunk) +
    event("", R"({"id":"cmpl-1","object":"text_completion","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})") +
    "data: [DONE]\n\n";

// Rewrites every \n as the given line end, so the same stream can be read with CRLF or lone CR
// ends.
std::string with_line_ends(std::string text, std::string_view line_end) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out.append(line_end);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

TEST(EventScanner, StreamsOfEachDialect) {
  using D = Dialect;
  const std::string completed = responses_usage("response.completed", R"({"input_tokens":3,"output_tokens":4})");
  // Just after the first comma, which follows the type member, so a cut there falls between
  // members. Joined data lines put a newline there, which JSON takes as whitespace. The cut at 5
  // falls inside the first member name, so it leaves a newline inside a string and that text is
  // not counted.
  const std::size_t after_member = completed.find(',') + 1;  // a place between members
  struct Case {
    const char* name;
    Dialect dialect;
    std::string stream;
    Counts expected;
  };
  // Counts come only from response.completed, incomplete or failed, at response.usage. The event
  // line stands in for a missing type, but only for its own event. A data line counts once its
  // line ends, with no blank line needed. Malformed text is dropped at the blank line without
  // spoiling the next. A negative count is absent while its neighbour still counts, and the last
  // terminal event wins.
  const Case cases[] = {
      // Responses.
      {"responses stream", D::Responses, kResponsesStream, {12, 34, 0, none, 0}},
      {"responses with crlf", D::Responses, with_line_ends(kResponsesStream, "\r\n"), {12, 34, 0, none, 0}},
      {"responses with cr", D::Responses, with_line_ends(kResponsesStream, "\r"), {12, 34, 0, none, 0}},
      {"type after the response, no event line", D::Responses,
       event("", R"({"response":{"usage":{"input_tokens":3,"output_tokens":4}},"type":"response.completed"})"), {3, 4}},
      {"incomplete counts", D::Responses,
       event("", responses_usage("response.incomplete", R"({"input_tokens":5,"output_tokens":6})")), {5, 6}},
      {"failed counts", D::Responses,
       event("", responses_usage("response.failed", R"({"input_tokens":7,"output_tokens":0})")), {7, 0}},
      {"other types do not count", D::Responses,
       event("response.completed", responses_usage("response.in_progress", R"({"input_tokens":1,"output_tokens":1})")) +
           event("", responses_usage("response.completed.not", R"({"input_tokens":1,"output_tokens":1})")),
       {none, none}},
      {"event name stands in for a missing type", D::Responses,
       event("response.completed", R"({"response":{"usage":{"input_tokens":3,"output_tokens":4}}})"), {3, 4}},
      {"event name ends with its event", D::Responses,
       event("response.completed", "{}") + event("", R"({"response":{"usage":{"input_tokens":3,"output_tokens":4}}})"),
       {none, none}},
      {"no space after data colon", D::Responses, "data:" + completed + "\n", {3, 4}},
      {"no blank line at the end", D::Responses, "data: " + completed + "\n", {3, 4}},
      {"cut before the line end", D::Responses, "data: " + completed, {none, none}},
      {"cut inside the text", D::Responses, "data: " + completed.substr(0, completed.size() - 1) + "\n\n", {none, none}},
      {"text over two data lines", D::Responses,
       "event: response.completed\ndata: " + completed.substr(0, after_member) + "\n: comment\ndata: " +
           completed.substr(after_member) + "\n\n",
       {3, 4}},
      {"crlf is one line end, not a blank line as well", D::Responses,
       with_line_ends("data: " + completed.substr(0, after_member) + "\ndata: " + completed.substr(after_member) + "\n",
                      "\r\n"),
       {3, 4}},
      {"string cut by a data line end", D::Responses,
       "data: " + completed.substr(0, 5) + "\ndata: " + completed.substr(5) + "\n\n", {none, none}},
      {"open text dropped at the blank line", D::Responses,
       "data: " + completed.substr(0, completed.size() - 1) + "\n\ndata: }\n\n", {none, none}},
      {"malformed text, then a good one", D::Responses,
       "data: " + completed + " }\n\ndata: {{{\ndata: " + responses_usage("response.completed", R"({"input_tokens":8,"output_tokens":9})") + "\n\n",
       {8, 9}},
      {"usage elsewhere does not count", D::Responses,
       event("", R"({"type":"response.completed","usage":{"input_tokens":1,"output_tokens":1},)"
                 R"("response":{"output":[{"usage":{"input_tokens":2,"output_tokens":2}}],"x":{"usage":{"input_tokens":3}}}})"),
       {none, none}},
      {"only integer counts", D::Responses,
       event("", responses_usage("response.completed", R"({"input_tokens":9,"output_tokens":-1})")) , {9, none}},
      {"the last terminal event wins", D::Responses,
       event("", responses_usage("response.completed", R"({"input_tokens":1,"output_tokens":2})")) +
           event("", responses_usage("response.completed", R"({"input_tokens":3,"output_tokens":4})")),
       {3, 4}},
      {"comments and other fields pass", D::Responses,
       ": keep-alive\nid: 7\nretry: 100\nevent: response.completed\nid\n" + event("", completed), {3, 4}},
      {"only exact data lines", D::Responses,
       " data: " + completed + "\nDATA: " + completed + "\ndatum: " + completed + "\ndata " + completed + "\n\n",
       {none, none}},
      {"a line of data alone is an empty data line", D::Responses,
       "data: " + completed.substr(0, after_member) + "\ndata\ndata: " + completed.substr(after_member) + "\n\n",
       {3, 4}},
      {"messages stream read as responses", D::Responses, kMessagesStream, {none, none}},
      // Messages.
      {"messages stream", D::Messages, kMessagesStream, {25, 15}},
      {"messages with crlf", D::Messages, with_line_ends(kMessagesStream, "\r\n"), {25, 15}},
      {"messages cut after the start", D::Messages, kMessagesStream.substr(0, kMessagesStream.find("event: content")),
       {25, none}},
      {"usage in other places of messages", D::Messages,
       event("", R"({"type":"message_start","usage":{"input_tokens":1,"output_tokens":1}})") +
           event("", R"({"type":"message_delta","delta":{"usage":{"output_tokens":2}},"message":{"usage":{"input_tokens":2}}})"),
       {none, none}},
      {"event name stands in for a missing type", D::Messages,
       event("message_delta", R"({"usage":{"output_tokens":4}})"), {none, 4}},
      {"responses stream read as messages", D::Messages, kResponsesStream, {none, none}},
      // Completions.
      {"completions stream", D::Completions, kCompletionsStream, {5, 7}},
      {"completions with cr", D::Completions, with_line_ends(kCompletionsStream, "\r"), {5, 7}},
      {"each usage line adds, blank lines or not", D::Completions,
       "data: " + kCompletionsChunk + "\n" + R"(data: {"usage":{"prompt_tokens":5,"completion_tokens":7}})" "\n" +
           R"(data: {"usage":{"completion_tokens":1,"prompt_tokens":2}})" "\n\n",
       {7, 8}},
      {"both counts needed, not both zero", D::Completions,
       event("", R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})") +
           event("", R"({"usage":{"prompt_tokens":4}})") +
           event("", R"({"usage":{"prompt_tokens":4,"completion_tokens":1.0}})") +
           event("", R"({"usage":{"prompt_tokens":-4,"completion_tokens":1}})"),
       {none, none}},
      {"twelve and zero count", D::Completions, event("", R"({"usage":{"prompt_tokens":12,"completion_tokens":0}})"),
       {12, 0}},
      {"usage under choices does not count", D::Completions,
       event("", R"({"choices":[{"usage":{"prompt_tokens":1,"completion_tokens":1}}]})"), {none, none}},
      {"responses stream read as completions", D::Completions, kResponsesStream, {none, none}},
  };
  // Each case must give the same counts whole, one byte at a time, and at every split into two
  // non-empty pieces, so no result may depend on where a piece ends.
  for (const auto& c : cases) {
    const std::string_view s = c.stream;
    EXPECT_EQ(scan(c.dialect, {s}), c.expected) << c.name;
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
    EXPECT_EQ(scan(c.dialect, bytes), c.expected) << c.name << ", byte by byte";
    for (std::size_t cut = 1; cut < s.size(); ++cut) {
      ASSERT_EQ(scan(c.dialect, {s.substr(0, cut), s.substr(cut)}), c.expected) << c.name << ", cut at " << cut;
    }
  }
}

// A message_start event with the usage at message.usage, where the Messages dialect reads the
// input count.
std::string messages_start(std::string_view usage) {
  return event("message_start", R"({"type":"message_start","message":{"id":"msg_1","role":"assistant","content":[],)"
                                R"("usage":)" + std::string(usage) + "}}");
}

// A message_delta event with the usage at its top level, where later counts are read.
std::string messages_delta(std::string_view usage) {
  return event("message_delta",
               R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":)" + std::string(usage) + "}");
}

// Cache and reasoning counts of each dialect: where each is read from, which events set them, and
// that none is added into the input or output counts.
TEST(EventScanner, CacheAndReasoningCountsOfEachDialect) {
  using D = Dialect;
  // A text delta whose text is the name of a cache count, which must not be read as one.
  const std::string text_delta =
      event("content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"cache_read_input_tokens"}})");
  struct Case {
    const char* name;
    Dialect dialect;
    std::string stream;
    Counts expected;
  };
  // Messages take cache_read and cache_write from message_start and later message_deltas, the last
  // value winning, as 40 over 10; null leaves them none. Responses map cached_tokens to cache_read
  // and reasoning_tokens to reasoning, and here leave cache_write none. Completions add each
  // counted line's details: input 7 + 2 = 9, output 9 + 1 = 10, cached 4 + 1 = 5, reasoning 3. A
  // line left uncounted, for zero or missing counts, adds no details either.
  const Case cases[] = {
      // Messages: message_start, then cumulative counts in the message_deltas.
      {"messages with cache counts at the start", D::Messages,
       messages_start(R"({"input_tokens":31,"cache_creation_input_tokens":200,"cache_read_input_tokens":1000,)"
                      R"("cache_creation":{"ephemeral_5m_input_tokens":200},"output_tokens":1})") +
           text_delta + messages_delta(R"({"output_tokens":15})"),
       {31, 15, 1000, 200}},
      {"messages repeating them in the delta", D::Messages,
       messages_start(R"({"input_tokens":31,"cache_creation_input_tokens":200,"cache_read_input_tokens":1000,"output_tokens":1})") +
           messages_delta(R"({"output_tokens":3,"cache_creation_input_tokens":200,"cache_read_input_tokens":1000})") +
           messages_delta(R"({"input_tokens":31,"output_tokens":15,"cache_creation_input_tokens":200,"cache_read_input_tokens":1000})"),
       {31, 15, 1000, 200}},
      {"the last delta wins", D::Messages,
       messages_start(R"({"input_tokens":5,"cache_read_input_tokens":10,"output_tokens":1})") +
           messages_delta(R"({"output_tokens":2,"cache_read_input_tokens":40,"cache_creation_input_tokens":7})"),
       {5, 2, 40, 7}},
      {"cache counts in the delta alone", D::Messages,
       messages_start(R"({"input_tokens":5,"output_tokens":1})") +
           messages_delta(R"({"output_tokens":2,"cache_creation_input_tokens":0,"cache_read_input_tokens":9})"),
       {5, 2, 9, 0}},
      {"messages without cache counts", D::Messages, kMessagesStream, {25, 15}},
      {"null cache counts", D::Messages,
       messages_start(R"({"input_tokens":5,"cache_creation_input_tokens":null,"cache_read_input_tokens":null})"),
       {5, none}},
      {"cache counts in other places of messages", D::Messages,
       event("", R"({"type":"message_start","usage":{"cache_read_input_tokens":1},"message":{"cache_read_input_tokens":2}})") +
           event("", R"({"type":"message_delta","message":{"usage":{"cache_read_input_tokens":3}}})") +
           event("", R"({"type":"content_block_delta","usage":{"cache_read_input_tokens":4}})") +
           event("", R"({"type":"message_stop","message":{"usage":{"cache_creation_input_tokens":5}}})"),
       {none, none}},
      // Responses: the terminal event's usage details.
      {"responses with details", D::Responses,
       event("response.completed",
             responses_usage("response.completed", R"({"input_tokens":300,"input_tokens_details":{"cached_tokens":256},)"
                                                   R"("output_tokens":40,"output_tokens_details":{"reasoning_tokens":32},)"
                                                   R"("total_tokens":340})")),
       {300, 40, 256, none, 32}},
      {"responses details of another form", D::Responses,
       event("", responses_usage("response.completed", R"({"input_tokens":3,"input_tokens_details":{"cached_tokens":-1},)"
                                                       R"("output_tokens":4,"output_tokens_details":null})")),
       {3, 4}},
      {"responses details outside the usage", D::Responses,
       event("", R"({"type":"response.completed","input_tokens_details":{"cached_tokens":1},)"
                 R"("response":{"input_tokens_details":{"cached_tokens":2},"usage":{"input_tokens":3,"output_tokens":4,)"
                 R"("cached_tokens":5,"reasoning_tokens":6}}})"),
       {3, 4}},
      {"responses details of a non-terminal event", D::Responses,
       event("", responses_usage("response.in_progress", R"({"input_tokens_details":{"cached_tokens":2}})")), {none, none}},
      // Completions: each counted usage line adds its details.
      {"completions with details", D::Completions,
       event("", R"({"usage":{"prompt_tokens":7,"completion_tokens":9,"prompt_tokens_details":{"cached_tokens":4},)"
                 R"("completion_tokens_details":{"reasoning_tokens":3}}})") +
           event("", R"({"usage":{"prompt_tokens":2,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":1}}})") +
           "data: [DONE]\n\n",
       {9, 10, 5, none, 3}},
      {"completions details of a line not counted", D::Completions,
       event("", R"({"usage":{"prompt_tokens":0,"completion_tokens":0,"prompt_tokens_details":{"cached_tokens":4}}})") +
           event("", R"({"usage":{"prompt_tokens_details":{"cached_tokens":4}}})"),
       {none, none}},
  };
  // Only whole streams and two-piece cuts here; byte-by-byte feeding is covered by the test above.
  for (const auto& c : cases) {
    const std::string_view s = c.stream;
    EXPECT_EQ(scan(c.dialect, {s}), c.expected) << c.name;
    for (std::size_t cut = 1; cut < s.size(); ++cut) {
      ASSERT_EQ(scan(c.dialect, {s.substr(0, cut), s.substr(cut)}), c.expected) << c.name << ", cut at " << cut;
    }
  }
}

// A response.completed line of several megabytes, as a long answer gives, is read in pieces
// without the scanner taking any memory, and its usage at the very end is counted.
TEST(EventScanner, LongLineCountsWithoutHoldingIt) {
  // About 4 MiB (4 << 20 bytes) of string text full of escapes, escaped quotes around a fake
  // usage, braces and brackets. The scanner must follow the string to its end without taking any
  // of it for structure.
  std::string text;
  while (text.size() < (4u << 20)) {
    text += R"(A line of the answer, quoting \"usage\":{\"input_tokens\":1} and a path C:\\dir\\file.\n)";
    text += "{[\\u00e9]}\\t";
  }
  const std::string stream =
      event("response.completed",
          R"({"type":"response.completed","response":{"output":[{"type":"message","content":[{"type":"output_text","text":")" +
              text + R"("}]}],"usage":{"input_tokens":111,"output_tokens":222,"total_tokens":333}}})");
  // Two piece sizes. 4093, not a power of two, moves the cuts through the repeating text so they
  // land inside escapes and quotes.
  for (std::size_t piece : {std::size_t{16384}, std::size_t{4093}}) {
    EventScanner scanner(Dialect::Responses);
    // Taken after the scanner is built, so only allocations made while feeding are counted, and
    // that count must stay at zero.
    const std::size_t before = test_support::allocations_on_this_thread();
    for (std::size_t pos = 0; pos < stream.size(); pos += piece) {
      scanner.feed(std::string_view(stream).substr(pos, piece));
    }
    EXPECT_EQ(test_support::allocations_on_this_thread(), before) << piece;
    EXPECT_EQ(scanner.usage().input, 111u) << piece;
    EXPECT_EQ(scanner.usage().output, 222u) << piece;
  }
}

}  // namespace
}  // namespace korvalin::usage
