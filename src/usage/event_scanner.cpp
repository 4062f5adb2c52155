#include "usage/event_scanner.h"

#include <cstring>

namespace korvalin::usage {

// An event's JSON text is read as its data lines pass, joined by line ends (whitespace to JSON).
// The end of a data line that completes the text applies what the text carried, and the next
// data line starts a new text; a text still open at a data line's end goes on in the event's
// next data line, and the blank line that ends the event drops it. So a value is counted only
// once the whole text is read and found well-formed, whatever the order of its members, and a
// stream cut short never counts half a text. A malformed text is dropped at once; the next data
// line starts afresh.

namespace {

using json::PathCapture;
using json::PathScanner;
using Kind = PathCapture::Kind;

constexpr std::string_view kData = "data";
constexpr std::string_view kEvent = "event";

bool is_terminal_response(std::string_view type) {
  return type == "response.completed" || type == "response.incomplete" || type == "response.failed";
}

}  // namespace

EventScanner::EventScanner(Dialect dialect) : dialect_(dialect) {
  switch (dialect_) {
    case Dialect::Chat:
    case Dialect::Completions:
    case Dialect::Embeddings:
      input_slot_ = json_.follow({"usage", "prompt_tokens"});
      output_slot_ = json_.follow({"usage", "completion_tokens"});
      cache_read_slot_ = json_.follow({"usage", "prompt_tokens_details", "cached_tokens"});
      reasoning_slot_ = json_.follow({"usage", "completion_tokens_details", "reasoning_tokens"});
      break;
    case Dialect::Responses:
      type_slot_ = json_.follow({"type"});
      input_slot_ = json_.follow({"response", "usage", "input_tokens"});
      output_slot_ = json_.follow({"response", "usage", "output_tokens"});
      cache_read_slot_ = json_.follow({"response", "usage", "input_tokens_details", "cached_tokens"});
      reasoning_slot_ = json_.follow({"response", "usage", "output_tokens_details", "reasoning_tokens"});
      break;
    case Dialect::Messages:
      type_slot_ = json_.follow({"type"});
      input_slot_ = json_.follow({"message", "usage", "input_tokens"});
      cache_read_slot_ = json_.follow({"message", "usage", "cache_read_input_tokens"});
      cache_write_slot_ = json_.follow({"message", "usage", "cache_creation_input_tokens"});
      output_slot_ = json_.follow({"usage", "output_tokens"});
      delta_cache_read_slot_ = json_.follow({"usage", "cache_read_input_tokens"});
      delta_cache_write_slot_ = json_.follow({"usage", "cache_creation_input_tokens"});
      break;
  }
}

void EventScanner::feed(std::string_view chunk) {
  lines_.for_each_piece(chunk, [this](std::string_view piece, bool ends_line) {
    read_line_part(piece);
    if (ends_line) end_line();
  });
}

void EventScanner::read_line_part(std::string_view part) {
  while (!part.empty()) {
    switch (line_) {
      case LinePart::Field: {
        std::size_t i = 0;
        for (; i < part.size() && part[i] != ':'; ++i) {
          if (field_size_ == field_.size()) {
            line_ = LinePart::Ignored;  // longer than any field name of interest
            return;
          }
          field_[field_size_++] = part[i];
        }
        if (i == part.size()) return;
        const std::string_view field(field_.data(), field_size_);
        line_ = field == kData ? LinePart::DataStart : field == kEvent ? LinePart::EventStart : LinePart::Ignored;
        part.remove_prefix(i + 1);
        break;
      }
      case LinePart::DataStart:
        begin_data();
        if (part.front() == ' ') part.remove_prefix(1);
        line_ = LinePart::Data;
        break;
      case LinePart::Data:
        json_.feed(part);
        return;
      case LinePart::EventStart:
        event_name_size_ = 0;
        event_name_overflow_ = false;
        if (part.front() == ' ') part.remove_prefix(1);
        line_ = LinePart::EventName;
        break;
      case LinePart::EventName: {
        const std::size_t room = event_name_.size() - event_name_size_;
        if (part.size() > room) event_name_overflow_ = true;
        const std::size_t n = part.size() < room ? part.size() : room;
        std::memcpy(event_name_.data() + event_name_size_, part.data(), n);
        event_name_size_ = static_cast<std::uint8_t>(event_name_size_ + n);
        return;
      }
      case LinePart::Ignored:
        return;
    }
  }
}

void EventScanner::end_line() {
  switch (line_) {
    case LinePart::Field:
      if (field_size_ == 0) {
        end_event();  // a blank line
      } else if (std::string_view(field_.data(), field_size_) == kData) {
        begin_data();  // "data" without a colon: a data line with an empty value
        end_data();
      }
      break;
    case LinePart::DataStart:
      begin_data();
      end_data();
      break;
    case LinePart::Data:
      end_data();
      break;
    case LinePart::EventStart:
      event_name_size_ = 0;
      event_name_overflow_ = false;
      break;
    case LinePart::EventName:
    case LinePart::Ignored:
      break;
  }
  line_ = LinePart::Field;
  field_size_ = 0;
}

void EventScanner::begin_data() {
  if (text_open_) return;
  json_.reset();
  text_open_ = true;
}

void EventScanner::end_data() {
  // The line end is part of the text: it ends a number at the very end, and a string cannot
  // span it.
  switch (json_.feed("\n")) {
    case PathScanner::Status::Complete:
      apply();
      text_open_ = false;
      break;
    case PathScanner::Status::Malformed:
      text_open_ = false;
      break;
    case PathScanner::Status::Open:
      break;
  }
}

void EventScanner::end_event() {
  text_open_ = false;
  event_name_size_ = 0;
  event_name_overflow_ = false;
}

std::string_view EventScanner::event_type() const {
  const PathCapture& type = json_.capture(type_slot_);
  if (type.kind == Kind::Text) return type.text();
  if (type.kind == Kind::Absent && !event_name_overflow_) return {event_name_.data(), event_name_size_};
  return {};
}

void EventScanner::apply() {
  const PathCapture& input = json_.capture(input_slot_);
  const PathCapture& output = json_.capture(output_slot_);
  const PathCapture& cache_read = json_.capture(cache_read_slot_);
  const PathCapture& cache_write = json_.capture(cache_write_slot_);
  const PathCapture& reasoning = json_.capture(reasoning_slot_);
  // A running total set to what the event reports, when it reports a count.
  auto set = [](std::optional<std::uint64_t>& total, const PathCapture& value) {
    if (value.kind == Kind::Unsigned) total = value.number;
  };
  switch (dialect_) {
    case Dialect::Chat:
    case Dialect::Completions:
    case Dialect::Embeddings: {
      // As in chat streams: both counts present, and not both zero.
      if (input.kind != Kind::Unsigned || output.kind != Kind::Unsigned) return;
      if (input.number == 0 && output.number == 0) return;
      auto add = [](std::optional<std::uint64_t>& total, const PathCapture& value) {
        if (value.kind == Kind::Unsigned) total = total.value_or(0) + value.number;
      };
      add(usage_.input, input);
      add(usage_.output, output);
      add(usage_.cache_read, cache_read);
      add(usage_.reasoning, reasoning);
      return;
    }
    case Dialect::Responses:
      if (!is_terminal_response(event_type())) return;
      set(usage_.input, input);
      set(usage_.output, output);
      set(usage_.cache_read, cache_read);
      set(usage_.reasoning, reasoning);
      return;
    case Dialect::Messages: {
      const std::string_view type = event_type();
      if (type == "message_start") {
        set(usage_.input, input);
        set(usage_.cache_read, cache_read);
        set(usage_.cache_write, cache_write);
      } else if (type == "message_delta") {
        set(usage_.output, output);
        set(usage_.cache_read, json_.capture(delta_cache_read_slot_));
        set(usage_.cache_write, json_.capture(delta_cache_write_slot_));
      }
      return;
    }
  }
}

}  // namespace korvalin::usage
