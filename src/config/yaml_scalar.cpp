/*
 * Gives plain scalars their YAML core-schema type and words found values for type errors. resolve
 * tries null, bool, hex and octal, decimal integer, infinity, NaN and then float syntax in that
 * order, so the first match wins and anything left keeps the default String type. Integers are a
 * sign plus a 64-bit magnitude with an overflow flag, and floats out of range become infinity or
 * zero, so every typed value can still be described; describe builds its text from resolve through
 * describe_integer and format_float.
 */
#include "config/yaml_scalar.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "config/shown_value.h"
#include "util/debug_string.h"

namespace korvalin::yaml {
namespace {

// Decimal digits count only below `base`, so 8 and 9 fail for octal; letters of either case count
// only for base 16.
bool is_digit(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0' < base;
  if (base == 16) return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c, base)) return false;
  }
  return true;
}

// Digits to magnitude, noting overflow of 64 bits.
void set_integer(Scalar& out, std::string_view digits, int base, bool negative) {
  out.type = Scalar::Type::Int;
  out.negative = negative;
  // Digits are already checked, so from_chars either succeeds or is out of range; then magnitude
  // stays 0 and overflow is set, e.g. for 20000000000000000000.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.magnitude, base);
  out.overflow = ec == std::errc::result_out_of_range;
  (void)ptr;
}

// Accepts 1, 1., .5 and 1.5e-3 but not ., 1e or 1e+; a leading sign is skipped here.
bool is_float_syntax(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i], 10)) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && is_digit(s[i], 10)) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (int_digits == 0 && !dot) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size()) return false;
    while (i < s.size() && is_digit(s[i], 10)) ++i;
  }
  return i == s.size();
}

// Roughly log10 of an unsigned decimal in float syntax; enough to tell overflow from underflow.
long decimal_order(std::string_view s) {
  const std::size_t e = s.find_first_of("eE");
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp = s.substr(e + 1);
    const bool negative = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    // Clamped at 1000000 so a long exponent cannot overflow long; that is far past double's range
    // either way.
    for (char c : exp) exponent = std::min(exponent * 10 + (c - '0'), 1000000L);
    if (negative) exponent = -exponent;
    s = s.substr(0, e);
  }
  const std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  while (!whole.empty() && whole[0] == '0') whole.remove_prefix(1);
  // With a nonzero integer part the order is its digit count plus the exponent: 123e400 gives 403.
  if (!whole.empty()) return static_cast<long>(whole.size()) + exponent;
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  const std::size_t first = frac.find_first_not_of('0');
  if (first == std::string_view::npos) return -1000000L;
  // Otherwise the exponent minus the count of leading fraction zeros: 0.001e-400 gives -402.
  return exponent - static_cast<long>(first);
}

}  // namespace

Scalar resolve(const Node& node) {
  Scalar out;
  // Quoted, block and !!str scalars, and collections, keep the default String type.
  if (node.kind != Node::Kind::Scalar || !node.plain || node.str_tag) return out;
  const std::string_view t = node.text;

  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") {
    out.type = Scalar::Type::Null;
    return out;
  }
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    out.type = Scalar::Type::Bool;
    out.boolean = t[0] == 't' || t[0] == 'T';
    return out;
  }
  // Only lowercase 0x and 0o prefixes, unsigned; 0xZZ fails the digit check, falls through and
  // ends as a string.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o')) {
    const int base = t[1] == 'x' ? 16 : 8;
    if (all_digits(t.substr(2), base)) {
      set_integer(out, t.substr(2), base, false);
      return out;
    }
  }
  {
    std::string_view digits = t;
    // A lone + or - leaves digits empty, which all_digits rejects; -0 keeps negative set with
    // magnitude 0.
    const bool negative = digits[0] == '-';
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    if (all_digits(digits, 10)) {
      set_integer(out, digits, 10, negative);
      return out;
    }
  }
  {
    std::string_view body = t;
    const bool negative = body[0] == '-';
    if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
      out.type = Scalar::Type::Float;
      out.number = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return out;
    }
    // Compared against t, so a signed -.nan is not NaN and, failing float syntax too, stays a
    // string.
    if (t == ".nan" || t == ".NaN" || t == ".NAN") {
      out.type = Scalar::Type::Float;
      out.number = std::numeric_limits<double>::quiet_NaN();
      return out;
    }
    // Reached only by text not taken as an integer above, so 1 is Int while 1.0 and 1e3 are Float.
    if (is_float_syntax(t)) {
      // from_chars takes no leading '+'; the sign is put back by hand.
      double value = 0.0;
      auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
      // E.g. 1e400 has order 401 and becomes infinity, 1e-400 has order -399 and becomes 0.0; the
      // sign is applied afterwards.
      if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched: too large gives infinity, too small zero.
        value = decimal_order(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      } else if (ec != std::errc{} || ptr != body.data() + body.size()) {
        return out;
      }
      out.type = Scalar::Type::Float;
      out.number = negative ? -value : value;
      return out;
    }
  }
  return out;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  // Without a precision, to_chars gives the shortest digits that read back to the same value.
  std::string out = ec == std::errc{} ? std::string(buf, ptr) : std::string("0");
  // E.g. 30 becomes 30.0, -0 becomes -0.0, and 0.1 stays as it is.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string describe_integer(const Scalar& scalar, const std::string& written) {
  // The magnitude is 0 after overflow, so the written text is the only faithful rendering.
  if (scalar.overflow) return written;
  // Hex, octal and + forms print as signed decimal, e.g. 0x1F shows as 31 and -0 as 0.
  if (scalar.negative && scalar.magnitude != 0) return "-" + std::to_string(scalar.magnitude);
  return std::to_string(scalar.magnitude);
}

std::string describe(const Node& node) {
  if (node.kind == Node::Kind::Sequence) return "sequence";
  if (node.kind == Node::Kind::Mapping) return "map";
  const Scalar s = resolve(node);
  switch (s.type) {
    case Scalar::Type::Null: return "unit value";
    case Scalar::Type::Bool: return s.boolean ? "boolean `true`" : "boolean `false`";
    case Scalar::Type::Int: return "integer `" + describe_integer(s, node.text) + "`";
    case Scalar::Type::Float: return "floating point `" + format_float(s.number) + "`";
    case Scalar::Type::String: break;
  }
  // A long text may be a key pasted into the wrong place: its size only.
  if (node.text.size() > kMaxShownText) return fmt::format("string of {} bytes (not shown)", node.text.size());
  return "string " + debug_quote(node.text);
}

}  // namespace korvalin::yaml
