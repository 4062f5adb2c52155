#pragma once
// Reads token usage from the event streams of the Responses, Completions and Messages APIs as
// they pass, without holding anything back from the client and in memory bounded whatever the
// length of a line: a Responses stream ends with one event that carries the whole answer, often
// far longer than any line buffer, and its usage comes last in it. Where each dialect reports
// usage: usage/dialect.h.

#include <array>
#include <cstdint>
#include <string_view>

#include "json/path_scanner.h"
#include "usage/dialect.h"
#include "usage/sse_line_splitter.h"
#include "usage/usage.h"

namespace korvalin::usage {

class EventScanner {
 public:
  // Chat and Embeddings are read as Completions.
  explicit EventScanner(Dialect dialect);

  // Reads the next piece of the stream, split anywhere. Memory stays bounded whatever the input.
  void feed(std::string_view chunk);

  // The totals after everything fed so far; a count stays absent until an event carries it.
  const Usage& usage() const { return usage_; }

 private:
  // Where the current line is. A line's field name is read first and only data lines reach the
  // JSON scanner.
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

  Dialect dialect_;
  Usage usage_;

  // The JSON text of the current event: its data lines, joined by line ends.
  json::PathScanner json_;
  std::size_t type_slot_ = json::PathScanner::kMaxPaths;
  std::size_t input_slot_ = json::PathScanner::kMaxPaths;
  std::size_t output_slot_ = json::PathScanner::kMaxPaths;
  std::size_t cache_read_slot_ = json::PathScanner::kMaxPaths;
  std::size_t cache_write_slot_ = json::PathScanner::kMaxPaths;
  std::size_t reasoning_slot_ = json::PathScanner::kMaxPaths;
  // Messages: the cache counts of a message_delta (the slots above hold message_start's).
  std::size_t delta_cache_read_slot_ = json::PathScanner::kMaxPaths;
  std::size_t delta_cache_write_slot_ = json::PathScanner::kMaxPaths;
  bool text_open_ = false;  // a data line of this event left its text unfinished

  SseLineSplitter lines_;  // read by pieces
  LinePart line_ = LinePart::Field;
  // Enough of a field name to tell "data" and "event" from the rest.
  std::array<char, 5> field_{};
  std::uint8_t field_size_ = 0;
  // The name given by the event's "event:" line, used when its JSON carries no "type".
  std::array<char, json::PathCapture::kMaxText> event_name_{};
  std::uint8_t event_name_size_ = 0;
  bool event_name_overflow_ = false;
};

}  // namespace korvalin::usage
