/*
 * Checks the log line formatter. append_timestamp and append_date render a time point as UTC text.
 * append_line builds a whole line from a LineStyle, level, thread number, target and message. The
 * line helper pins the time and target, so each expected string can be compared whole. The cases
 * cover level padding, the optional thread id, colour escapes and how control characters in a
 * message are escaped.
 */
#include "log/line_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace korvalin::log {
namespace {

using namespace std::chrono;

// 2025-03-01T12:00:00.123456Z
Clock::time_point sample_time() {
  // Noon plus 123456 microseconds, so the fraction shows all six of its digits.
  return Clock::time_point(sys_days(year(2025) / March / 1).time_since_epoch() + hours(12) +
                           microseconds(123456));
}

// Only style, level, thread and message vary between calls; the time is sample_time and the target
// is "korvalin::server".
std::string line(const LineStyle& style, Level level, unsigned thread, std::string_view message) {
  std::string out;
  append_line(out, style, sample_time(), level, thread, "korvalin::server", message);
  return out;
}

TEST(LineFormat, Timestamps) {
  struct Case {
    Clock::time_point time;
    std::string_view text;
  };
  // The epoch and a time one hour before it check that times before 1970 still split into a date
  // and a forward clock time: 23 hours plus 1 microsecond on the last day of 1969 prints as
  // 23:00:00.000001.
  const Case cases[] = {
      {sample_time(), "2025-03-01T12:00:00.123456Z"},
      {Clock::time_point(), "1970-01-01T00:00:00.000000Z"},
      // Sub-microsecond digits are cut, not rounded up into the next second.
      {Clock::time_point(sys_days(year(2024) / February / 29).time_since_epoch() + hours(23) +
                         minutes(59) + seconds(59) + nanoseconds(999'999'999)),
       "2024-02-29T23:59:59.999999Z"},
      {Clock::time_point(sys_days(year(1969) / December / 31).time_since_epoch() + hours(23) +
                         microseconds(1)),
       "1969-12-31T23:00:00.000001Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_timestamp(out, c.time);
    EXPECT_EQ(out, c.text);
  }
  std::string date;
  append_date(date, sample_time());
  EXPECT_EQ(date, "2025-03-01");
}

TEST(LineFormat, PlainLayoutPerLevel) {
  // From these tests, the first LineStyle field turns colour on and the second adds the thread id.
  const LineStyle plain{false, true};
  struct Case {
    Level level;
    std::string_view text;
  };
  // INFO and WARN get a leading space, so every level takes five columns and the target lines up.
  const Case cases[] = {
      {Level::Trace, "2025-03-01T12:00:00.123456Z TRACE ThreadId(01) korvalin::server: hi\n"},
      {Level::Debug, "2025-03-01T12:00:00.123456Z DEBUG ThreadId(01) korvalin::server: hi\n"},
      {Level::Info, "2025-03-01T12:00:00.123456Z  INFO ThreadId(01) korvalin::server: hi\n"},
      {Level::Warn, "2025-03-01T12:00:00.123456Z  WARN ThreadId(01) korvalin::server: hi\n"},
      {Level::Error, "2025-03-01T12:00:00.123456Z ERROR ThreadId(01) korvalin::server: hi\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(line(plain, c.level, 1, "hi"), c.text);
}

TEST(LineFormat, ThreadIdHasAtLeastTwoDigitsAndOnlyWhenAsked) {
  const LineStyle console{false, true};
  // Numbers below 10 are zero-padded to two digits, and wider numbers are written in full rather
  // than cut.
  EXPECT_NE(line(console, Level::Info, 7, "m").find(" ThreadId(07) korvalin"), std::string::npos);
  EXPECT_NE(line(console, Level::Info, 42, "m").find(" ThreadId(42) "), std::string::npos);
  EXPECT_NE(line(console, Level::Info, 1234, "m").find(" ThreadId(1234) "), std::string::npos);
  EXPECT_EQ(line(LineStyle{false, false}, Level::Info, 7, "m"),
            "2025-03-01T12:00:00.123456Z  INFO korvalin::server: m\n");
}

TEST(LineFormat, ColourWrapsLevelAndDimsTheRest) {
  // The timestamp and the target with its colon are dimmed, and the level gets its own colour (red
  // for ERROR). Each part is closed by a reset, while the thread id and message stay plain.
  const std::string out = line(LineStyle{true, true}, Level::Error, 3, "boom");
  EXPECT_EQ(out,
            "\x1b[2m2025-03-01T12:00:00.123456Z\x1b[0m \x1b[31mERROR\x1b[0m ThreadId(03) "
            "\x1b[2mkorvalin::server:\x1b[0m boom\n");
  // The padding space of " INFO" sits inside the green colour codes, not before them.
  EXPECT_NE(line(LineStyle{true, false}, Level::Info, 3, "x").find("\x1b[32m INFO\x1b[0m"),
            std::string::npos);
  EXPECT_EQ(line(LineStyle{false, true}, Level::Info, 3, "x").find('\x1b'), std::string::npos);
}

TEST(LineFormat, MessageStaysOneLineWithoutEscapes) {
  // The message holds a newline, a carriage return, an ESC sequence, a tab, DEL, byte 0x01 and a
  // non-ASCII letter.
  const std::string out =
      line(LineStyle{false, false}, Level::Info, 1, "a\nb\r\x1b[31mc\td\x7f\x01 é");
  EXPECT_EQ(out, "2025-03-01T12:00:00.123456Z  INFO korvalin::server: "
                 "a\\nb\\r\\u{1b}[31mc\td\\u{7f}\\u{1} é\n");
}

}  // namespace
}  // namespace korvalin::log
