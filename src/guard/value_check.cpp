#include "guard/value_check.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "util/ascii.h"

namespace korvalin::guard {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_name_start(char c) { return is_upper(c) || is_lower(c) || c == '_'; }

// a.b or a.b.c written as a program's names: each part a name, at least one dot.
bool dotted_name(std::string_view v) {
  bool dot = false;
  bool part_start = true;
  for (char c : v) {
    if (c == '.') {
      if (part_start) return false;
      dot = true;
      part_start = true;
    } else if (part_start) {
      if (!is_name_start(c)) return false;
      part_start = false;
    } else if (!is_name_start(c) && !is_digit(c)) {
      return false;
    }
  }
  return dot && !part_start;
}

// Words joined by '-', '_' or '.', perhaps with a short number or version: client-key-1,
// MY_APP_TOKEN, main.v2. Written by a person, so not generated.
bool joined_words(std::string_view v) {
  std::size_t parts = 0;
  std::size_t i = 0;
  while (i <= v.size()) {
    std::size_t j = i;
    while (j < v.size() && v[j] != '-' && v[j] != '_' && v[j] != '.') ++j;
    const std::string_view part = v.substr(i, j - i);
    if (!part.empty()) {
      bool lower = true, upper = true, digits = true;
      for (std::size_t k = 0; k < part.size(); ++k) {
        const char c = part[k];
        lower = lower && (is_lower(c) || (k == 0 && is_upper(c)));
        upper = upper && is_upper(c);
        digits = digits && is_digit(c);
      }
      // v2, x64: a version or an architecture.
      const bool version = part.size() <= 4 && (is_lower(part[0]) || is_upper(part[0])) &&
                           part.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
      if (!(lower || upper || version || (digits && part.size() <= 4))) return false;
      ++parts;
    }
    i = j + 1;
  }
  return parts >= 2;
}

}  // namespace

double entropy(std::string_view value) {
  if (value.empty()) return 0.0;
  std::array<unsigned, 256> counts{};
  for (char c : value) ++counts[static_cast<unsigned char>(c)];
  double bits = 0.0;
  const double n = static_cast<double>(value.size());
  for (unsigned count : counts) {
    if (count == 0) continue;
    const double p = count / n;
    bits -= p * std::log2(p);
  }
  return bits;
}

bool placeholder(std::string_view v) {
  if (v.empty()) return true;
  // Template and shell references, angle-bracket stand-ins.
  const char first = v.front();
  if (first == '$' || first == '<' || first == '{' || first == '%' || first == '[' || first == '(') return true;
  if (v.find("${") != std::string_view::npos || v.find("{{") != std::string_view::npos ||
      v.find("%(") != std::string_view::npos || v.find("%s") != std::string_view::npos) {
    return true;
  }
  // One byte repeated (****, xxxxxxxx, 00000000) is masked or made up.
  bool same = true;
  for (char c : v) same = same && ascii::lower(c) == ascii::lower(first);
  if (same) return true;
  static constexpr std::string_view kWords[] = {
      "password", "passwd", "secret", "changeme", "example", "placeholder", "dummy", "redacted",
      "your_",    "your-",  "yourpass", "xxxx",   "****",    "fake",        "sample",
  };
  static constexpr std::string_view kExact[] = {"pass", "pwd", "pw", "admin", "root", "user", "test", "token"};
  for (std::string_view w : kExact) {
    if (ascii::iequals(v, w)) return true;
  }
  // Values are short (a few hundred bytes at most), words few: one lowered copy, then find.
  std::array<char, 512> buffer;
  const std::size_t n = std::min(v.size(), buffer.size());
  for (std::size_t i = 0; i < n; ++i) buffer[i] = ascii::lower(v[i]);
  const std::string_view lowered(buffer.data(), n);
  for (std::string_view w : kWords) {
    if (lowered.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool looks_random(std::string_view v, bool quoted) {
  if (v.size() < 8 || placeholder(v)) return false;
  // Paths and URLs are where a secret is kept, not the secret.
  if (v.front() == '/' || v.front() == '.' || v.front() == '~' || v.find("://") != std::string_view::npos) return false;
  if (joined_words(v)) return false;
  // Unquoted, a name (settings.SECRET_KEY, _S_token_dot) is code.
  if (!quoted && (dotted_name(v) || v.front() == '_')) return false;
  bool digit = false, upper = false, lower = false;
  for (char c : v) {
    digit = digit || is_digit(c);
    upper = upper || is_upper(c);
    lower = lower || is_lower(c);
  }
  const bool letters = upper || lower;
  // Both cases without a digit pass only as a long string literal: unquoted, that is a name.
  if (!(letters && digit) && !(quoted && upper && lower && v.size() >= 16)) return false;
  return entropy(v) >= 3.0;
}

}  // namespace korvalin::guard
