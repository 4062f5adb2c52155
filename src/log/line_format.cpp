/*
 * Builds log lines in place in a caller's string: UTC timestamp, level label, optional thread
 * number, target and escaped message. Date parts come from day counts computed with floor
 * division, so times before 1970 still land on the right day and second.
 */
#include "log/line_format.h"

namespace korvalin::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// An out-of-range level gets the reset sequence instead of a colour.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return kReset;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's civil_from_days).
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months are counted from March (mp 0 is March), so January and February belong to the following
  // year, hence the added one.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // Rounds toward negative infinity: floor_div(-1, 86400) gives -1, which puts one second before
  // the epoch on 1969-12-31, where plain division would give day 0.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

void append_digits(std::string& out, std::uint64_t value, int width) {
  char buf[20];
  // Writes exactly width digits from the right, zero-padded, and cuts any higher digits; e.g. 7
  // with width 2 gives "07". buf holds 20, the most digits a uint64 has.
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

void append_civil(std::string& out, const Civil& c) {
  // Years outside 0..9999 do not fit RFC 3339; clamp rather than print garbage.
  const std::int64_t year = c.year < 0 ? 0 : (c.year > 9999 ? 9999 : c.year);
  append_digits(out, static_cast<std::uint64_t>(year), 4);
  out.push_back('-');
  append_digits(out, c.month, 2);
  out.push_back('-');
  append_digits(out, c.day, 2);
}

void append_escaped(std::string& out, std::string_view message) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    // Tab, printable ASCII and bytes from 0x80 up pass through, so UTF-8 text stays intact; plain
    // marks where the current run of unescaped bytes began.
    if (c >= 0x20 && c != 0x7f) continue;
    if (c == '\t') continue;
    out.append(message.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u{";
        if (c >= 0x10) out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
        out.push_back('}');
      }
    }
  }
  out.append(message.substr(plain));
}

}  // namespace

std::int64_t utc_day(Clock::time_point time) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return floor_div(secs, 86400);
}

void append_date(std::string& out, Clock::time_point time) {
  append_civil(out, civil_from_days(utc_day(time)));
}

void append_timestamp(std::string& out, Clock::time_point time) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  const std::int64_t secs = floor_div(micros, 1'000'000);
  // Because secs is floored, frac is never negative: micros -1 gives secs -1, frac 999999, and so
  // 1969-12-31T23:59:59.999999Z.
  const auto frac = static_cast<std::uint64_t>(micros - secs * 1'000'000);
  const std::int64_t day = floor_div(secs, 86400);
  const auto in_day = static_cast<std::uint64_t>(secs - day * 86400);
  append_civil(out, civil_from_days(day));
  out.push_back('T');
  append_digits(out, in_day / 3600, 2);
  out.push_back(':');
  append_digits(out, in_day / 60 % 60, 2);
  out.push_back(':');
  append_digits(out, in_day % 60, 2);
  out.push_back('.');
  append_digits(out, frac, 6);
  out.push_back('Z');
}

void append_line(std::string& out, const LineStyle& style, Clock::time_point time, Level level,
                 unsigned thread, std::string_view target, std::string_view message) {
  if (style.colour) out += kDim;
  append_timestamp(out, time);
  if (style.colour) out += kReset;
  out.push_back(' ');
  if (style.colour) out += level_colour(level);
  out += level_label(level);
  if (style.colour) out += kReset;
  out.push_back(' ');
  if (style.thread_id) {
    out += "ThreadId(";
    int width = 2;
    // Two digits up to 99, then one more per extra decimal digit: thread 5 prints "05" and thread
    // 123 prints "123".
    for (unsigned v = thread; v >= 100; v /= 10) ++width;
    append_digits(out, thread, width);
    out += ") ";
  }
  if (style.colour) out += kDim;
  out += target;
  out.push_back(':');
  if (style.colour) out += kReset;
  out.push_back(' ');
  append_escaped(out, message);
  out.push_back('\n');
}

}  // namespace korvalin::log
