#pragma once
// Reads token usage from the event streams of the Responses, Completions and Messages APIs as
// they pass, without holding anything back from the client and in memory bounded whatever the
// length of a line: a Responses stream ends with one event that carries the whole answer, often
// far longer than any line buffer, and its usage comes last in it.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "proxy/json_path_scanner.h"

namespace korvalin::proxy {

// The shape of the stream being read.
enum class UsageDialect {
  // "data:" lines whose JSON carries usage.prompt_tokens and usage.completion_tokens (the final
  // usage chunk of a streamed completion); each such line adds to the totals, with its
  // usage.prompt_tokens_details.cached_tokens and usage.completion_tokens_details.reasoning_tokens.
  Completions,
  // The response.completed, response.incomplete or response.failed event:
  // response.usage.input_tokens and response.usage.output_tokens set the totals, and so do
  // response.usage.input_tokens_details.cached_tokens and
  // response.usage.output_tokens_details.reasoning_tokens.
  Responses,
  // message_start sets input from message.usage.input_tokens; each message_delta sets output
  // from usage.output_tokens (a running count, so the last one wins). The cache counts,
  // cache_read_input_tokens and cache_creation_input_tokens, are set by either event from the
  // same place as its other count, the last one winning too.
  Messages,
};

// What a stream has reported so far; a count stays absent until an event carries it. The last
// three are parts reported beside input and output, as TokenUsage has them.
struct ReportedUsage {
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;
  std::optional<std::uint64_t> cache_read;
  std::optional<std::uint64_t> cache_write;
  std::optional<std::uint64_t> reasoning;
};

class EventUsageScanner {
 public:
  explicit EventUsageScanner(UsageDialect dialect);

  // Reads the next piece of the stream, split anywhere. Memory stays bounded whatever the input.
  void feed(std::string_view chunk);

  // The totals after everything fed so far.
  const ReportedUsage& usage() const { return usage_; }

 private:
  // Where the current line is. Lines end with CR, LF or CRLF; a line's field name is read first
  // and only data lines reach the JSON scanner.
  enum class LinePart : std::uint8_t {
    Field,       // the field name, up to ':'
    DataStart,   // just after "data:", where one space may follow
    Data,        // the value of a data line
    EventStart,  // just after "event:"
    EventName,   // the value of an event line
    Ignored,     // a comment or a field of no interest, up to its end
  };

  void read_line_part(std::string_view part);
  void end_line();
  void begin_data();
  void end_data();
  void end_event();
  void apply();
  std::string_view event_type() const;

  UsageDialect dialect_;
  ReportedUsage usage_;

  // The JSON text of the current event: its data lines, joined by line ends.
  JsonPathScanner json_;
  std::size_t type_slot_ = JsonPathScanner::kMaxPaths;
  std::size_t input_slot_ = JsonPathScanner::kMaxPaths;
  std::size_t output_slot_ = JsonPathScanner::kMaxPaths;
  std::size_t cache_read_slot_ = JsonPathScanner::kMaxPaths;
  std::size_t cache_write_slot_ = JsonPathScanner::kMaxPaths;
  std::size_t reasoning_slot_ = JsonPathScanner::kMaxPaths;
  // Messages: the cache counts of a message_delta (the slots above hold message_start's).
  std::size_t delta_cache_read_slot_ = JsonPathScanner::kMaxPaths;
  std::size_t delta_cache_write_slot_ = JsonPathScanner::kMaxPaths;
  bool text_open_ = false;  // a data line of this event left its text unfinished

  LinePart line_ = LinePart::Field;
  bool after_cr_ = false;  // the last chunk ended with CR: an LF next is part of that line end
  // Enough of a field name to tell "data" and "event" from the rest.
  std::array<char, 5> field_{};
  std::uint8_t field_size_ = 0;
  // The name given by the event's "event:" line, used when its JSON carries no "type".
  std::array<char, JsonCapture::kMaxText> event_name_{};
  std::uint8_t event_name_size_ = 0;
  bool event_name_overflow_ = false;
};

}  // namespace korvalin::proxy
