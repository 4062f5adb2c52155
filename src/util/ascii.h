#pragma once
// ASCII-only text helpers for protocol tokens: header names, media types, filter directives.
// Letters outside ASCII are left alone on purpose: HTTP and our own syntax are case-insensitive
// in ASCII only, and a locale must never change how a header is read.

#include <string>
#include <string_view>

namespace korvalin::ascii {

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A copy with every ASCII capital letter lowered.
inline std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Equal when compared letter by letter with ASCII case folded.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A character of an RFC 9110 token: a letter, a digit or one of !#$%&'*+-.^_`|~.
constexpr bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A non-empty run of token characters: a header name, a media type or subtype.
constexpr bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// HTTP's optional whitespace: space and horizontal tab.
constexpr bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Without leading and trailing spaces and tabs.
constexpr std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// JSON's and HTTP heads' whitespace: space, tab, CR and LF.
constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Without leading and trailing spaces, tabs, CRs and LFs.
constexpr std::string_view trim_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// False for a header value holding CR, LF or NUL: written out, it would end the header early
// (response splitting on HTTP/1.1, a refused header block on HTTP/2).
// One pass over the bytes: find_first_of would look each byte up in the set with a call.
constexpr bool is_safe_field_value(std::string_view value) {
  for (const char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace korvalin::ascii
