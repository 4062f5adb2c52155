#include "guard/secret_bounds.h"

#include "guard/value_check.h"

#include <algorithm>

namespace korvalin::guard {

namespace {

bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the byte at p is the letter of a JSON escape (\n, \r, \t) rather than text. Inside a
// tool call's arguments (JSON within JSON) a line end is written \\n, so any backslash counts.
bool escape_letter(std::string_view s, std::size_t p) {
  if (p == 0 || (s[p] != 'n' && s[p] != 'r' && s[p] != 't')) return false;
  return s[p - 1] == '\\';
}

// Skips a quote, escaped up to three times (JSON within JSON); false when there is none.
bool skip_quote(std::string_view s, std::size_t& i, std::size_t to, std::string_view quotes) {
  std::size_t j = i;
  while (j < to && j - i < 3 && s[j] == '\\') ++j;
  if (j < to && quotes.find(s[j]) != std::string_view::npos) {
    i = j + 1;
    return true;
  }
  return false;
}

// What \s matches in a pattern (raw line ends only occur in bodies that are not JSON).
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool name_byte(char c) { return word_byte(c) || c == '.' || c == '-'; }

struct Value {
  Span span;
  bool quoted = false;
};

// A name, an operator and perhaps quotes, then the value: the value's bytes.
std::optional<Value> assigned(std::string_view s, std::size_t from, std::size_t to) {
  std::size_t i = from;
  while (i < to && (s[i] == ';' || blank(s[i]))) ++i;
  while (i < to && name_byte(s[i])) ++i;
  skip_quote(s, i, to, "\"'");
  while (i < to && blank(s[i])) ++i;
  if (i + 1 < to && ((s[i] == '=' && s[i + 1] == '>') || (s[i] == ':' && s[i + 1] == '='))) {
    i += 2;
  } else if (i < to && (s[i] == '=' || s[i] == ':')) {
    ++i;
  } else {
    return std::nullopt;
  }
  while (i < to && blank(s[i])) ++i;
  const bool quoted = skip_quote(s, i, to, "\"'`");
  if (i >= to) return std::nullopt;
  return Value{{i, to}, quoted};
}

// ://user:password@ — the password.
std::optional<Span> url_password(std::string_view s, std::size_t from, std::size_t to) {
  std::size_t i = from;
  while (i < to && (s[i] == ':' || s[i] == '/' || s[i] == '\\')) ++i;
  const std::size_t colon = s.find(':', i);
  if (colon == std::string_view::npos || colon + 1 >= to - 1) return std::nullopt;
  return Span{colon + 1, to - 1};  // the match ends with '@'
}

// Where the quote at q and the backslashes escaping it begin.
std::size_t quote_start(std::string_view s, std::size_t q) {
  while (q > 0 && s[q - 1] == '\\') --q;
  return q;
}

// A key block from its BEGIN line to the end of its END line, or to the first quote: a key
// block holds none, so a quote ends its string (escaped, the string of a tool call's arguments).
Span key_block(std::string_view s, std::size_t from, std::size_t to) {
  constexpr std::string_view kEnd = "-----END";
  constexpr std::string_view kDashes = "-----";
  for (std::size_t i = to; i < s.size(); ++i) {
    if (s[i] == '"') return {from, std::max(to, quote_start(s, i))};
    if (s[i] == '-' && s.compare(i, kEnd.size(), kEnd) == 0) {
      // The END line's label runs to its closing dashes, on the same line.
      for (std::size_t j = i + kEnd.size(); j < s.size() && s[j] != '"' && s[j] != '\\'; ++j) {
        if (s.compare(j, kDashes.size(), kDashes) == 0) return {from, j + kDashes.size()};
      }
      return {from, i + kEnd.size()};
    }
  }
  return {from, s.size()};
}

}  // namespace

std::optional<Span> secret_bounds(const Rule& rule, std::string_view body, std::size_t from, std::size_t to) {
  if (to <= from) return std::nullopt;
  if (to < body.size()) {
    if (rule.no_follow.has(body[to])) return std::nullopt;
    // A '/' written "\/" carries a token on.
    if (rule.no_follow.has('/') && body[to] == '\\' && to + 1 < body.size() && body[to + 1] == '/') {
      return std::nullopt;
    }
  }
  if (rule.word_start && from > 0 && word_byte(body[from - 1]) && !escape_letter(body, from - 1)) {
    return std::nullopt;
  }

  Span span{from, to};
  bool quoted = false;
  switch (rule.extent) {
    case Extent::Whole:
      break;
    case Extent::Assigned: {
      const auto value = assigned(body, from, to);
      if (!value) return std::nullopt;
      span = value->span;
      quoted = value->quoted;
      break;
    }
    case Extent::AfterSpace: {
      std::size_t i = to;
      while (i > from && !blank(body[i - 1])) --i;
      if (i == to) return std::nullopt;
      span = {i, to};
      quoted = true;  // a header's credentials are a literal, never a name in code
      break;
    }
    case Extent::UrlPassword: {
      const auto password = url_password(body, from, to);
      if (!password) return std::nullopt;
      span = *password;
      break;
    }
    case Extent::KeyBlock:
      span = key_block(body, from, to);
      break;
  }

  const std::string_view value = body.substr(span.begin, span.end - span.begin);
  switch (rule.check) {
    case Check::None:
      break;
    case Check::LooksRandom:
      if (!looks_random(value, quoted)) return std::nullopt;
      break;
    case Check::NotPlaceholder:
      if (placeholder(value)) return std::nullopt;
      // A port after a host name (http://host:8080@...) is no password.
      if (rule.extent == Extent::UrlPassword && value.size() <= 5 &&
          value.find_first_not_of("0123456789") == std::string_view::npos) {
        return std::nullopt;
      }
      break;
  }
  return span;
}

}  // namespace korvalin::guard
