/*
 * Turns each chunk of a stream into the usage it newly reports. The dialect chosen at construction
 * picks the scanner held in the variant. With the chat line scanner, the usages of the lines in a
 * chunk are summed. With the event scanner, its running totals are compared with `reported_`, so
 * that only their growth comes out.
 */
#include "usage/stream_reader.h"

namespace korvalin::usage {

namespace {

std::variant<LineScanner, EventScanner> make_scanner(Dialect dialect) {
  if (dialect == Dialect::Chat) return LineScanner{};
  return EventScanner{dialect};
}

// What a running total adds to the part already reported (nothing when it went down).
std::uint64_t growth(const std::optional<std::uint64_t>& total, std::uint64_t& reported) {
  // Example: if reported is 100 and the total is 150, the result is 50 and reported becomes 150. A
  // later total of 120 gives 0 and leaves reported at 150, so only growth past the highest total
  // seen counts.
  if (!total || *total <= reported) return 0;
  const std::uint64_t added = *total - reported;
  reported = *total;
  return added;
}

}  // namespace

StreamReader::StreamReader(Dialect dialect) : scanner_(make_scanner(dialect)) {}

std::optional<Usage> StreamReader::feed(std::string_view chunk) {
  if (auto* chat = std::get_if<LineScanner>(&scanner_)) {
    const std::vector<Usage> lines = chat->feed(chunk);
    if (lines.empty()) return std::nullopt;
    std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0;
    for (const Usage& line : lines) {
      input += line.input.value_or(0);
      output += line.output.value_or(0);
      cache_read += line.cache_read.value_or(0);
      cache_write += line.cache_write.value_or(0);
      reasoning += line.reasoning.value_or(0);
    }
    return Usage{input, output, cache_read, cache_write, reasoning};
  }
  auto& events = std::get<EventScanner>(scanner_);
  events.feed(chunk);
  const Usage& totals = events.usage();
  const Usage added{growth(totals.input, reported_.input), growth(totals.output, reported_.output),
                    growth(totals.cache_read, reported_.cache_read),
                    growth(totals.cache_write, reported_.cache_write), growth(totals.reasoning, reported_.reasoning)};
  // `added` always has all five counts set, so only five zero growths mean the chunk reported
  // nothing new.
  if (added == Usage{0, 0, 0, 0, 0}) return std::nullopt;
  return added;
}

}  // namespace korvalin::usage
