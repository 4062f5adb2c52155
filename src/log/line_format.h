#pragma once
// The fixed layout of one log line:
//   2025-03-01T12:00:00.123456Z  INFO ThreadId(01) korvalin: message
// The thread id appears on the console only. With colour, the level is coloured by severity and
// the time, target and punctuation are dimmed.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/level.h"

namespace korvalin::log {

using Clock = std::chrono::system_clock;

struct LineStyle {
  bool colour = true;
  bool thread_id = true;
};

// Appends "YYYY-MM-DDTHH:MM:SS.ffffffZ" (UTC, microseconds truncated).
void append_timestamp(std::string& out, Clock::time_point time);

// Appends "YYYY-MM-DD", the UTC date of `time`.
void append_date(std::string& out, Clock::time_point time);

// Days since 1970-01-01 of the UTC date of `time`.
std::int64_t utc_day(Clock::time_point time);

// Appends one whole line, ending in '\n'. Control characters in the message are escaped so
// that an event always stays one line and cannot send terminal escapes.
void append_line(std::string& out, const LineStyle& style, Clock::time_point time, Level level,
                 unsigned thread, std::string_view target, std::string_view message);

}  // namespace korvalin::log
