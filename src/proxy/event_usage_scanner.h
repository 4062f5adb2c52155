#pragma once
// Reads token usage from the event streams of the Responses, Completions and Messages APIs as
// they pass, without holding anything back from the client and in memory bounded whatever the
// length of a line: a Responses stream ends with one event that carries the whole answer, often
// far longer than any line buffer, and its usage comes last in it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvalin::proxy {

// The shape of the stream being read.
enum class UsageDialect {
  // "data:" lines whose JSON carries usage.prompt_tokens and usage.completion_tokens (the final
  // usage chunk of a streamed completion); each such line adds to the totals.
  Completions,
  // The response.completed, response.incomplete or response.failed event:
  // response.usage.input_tokens and response.usage.output_tokens set the totals.
  Responses,
  // message_start sets input from message.usage.input_tokens; each message_delta sets output
  // from usage.output_tokens (a running count, so the last one wins).
  Messages,
};

// What a stream has reported so far; a count stays absent until an event carries it.
struct ReportedUsage {
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;
};

class EventUsageScanner {
 public:
  explicit EventUsageScanner(UsageDialect dialect);

  // Reads the next piece of the stream, split anywhere. Memory stays bounded whatever the input.
  void feed(std::string_view chunk);

  // The totals after everything fed so far.
  const ReportedUsage& usage() const { return usage_; }

 private:
  UsageDialect dialect_;
  ReportedUsage usage_;
  // The implementation adds its bounded parsing state here.
};

}  // namespace korvalin::proxy
