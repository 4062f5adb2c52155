#include "wire/json_path.h"

#include "util/ascii.h"

namespace korvalin::wire {

namespace {

std::size_t skip_blanks(std::string_view t, std::size_t i) {
  while (i < t.size() && ascii::is_space(t[i])) ++i;
  return i;
}

// Offset just past the string whose opening quote is at `i`.
std::size_t string_end(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Offset of the first byte of the member's value (after_key = offset past its key).
std::size_t member_value(std::string_view t, std::size_t after_key) {
  std::size_t i = skip_blanks(t, after_key);
  if (i < t.size() && t[i] == ':') ++i;
  return skip_blanks(t, i);
}

// Offset of the item after the one ending at `i` (past the comma), or t.size() at the end of
// the container.
std::size_t next_item(std::string_view t, std::size_t i) {
  i = skip_blanks(t, i);
  if (i < t.size() && t[i] == ',') return skip_blanks(t, i + 1);
  return t.size();
}

}  // namespace

std::string path_text(std::span<const PathStep> steps) {
  std::string out;
  for (const PathStep& step : steps) {
    if (step.member) {
      if (!out.empty()) out += '.';
      out += step.key;
    } else {
      out += '[';
      out += std::to_string(step.index);
      out += ']';
    }
  }
  return out;
}

std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return t.size();
  char c = t[i];
  if (c == '"') return string_end(t, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      c = t[i];
      if (c == '"') {
        i = string_end(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return t.size();
  }
  while (i < t.size() && !ascii::is_space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

std::size_t member_key_end(std::string_view t, std::size_t start, std::size_t index) {
  std::size_t i = skip_blanks(t, start + 1);
  for (std::size_t n = 0; i < t.size() && t[i] == '"'; ++n) {
    std::size_t key_end = string_end(t, i);
    if (n == index) return key_end;
    i = next_item(t, value_end(t, member_value(t, key_end)));
  }
  return t.size();
}

std::size_t value_start(std::string_view t, std::span<const PathStep> steps) {
  std::size_t i = skip_blanks(t, 0);
  for (const PathStep& step : steps) {
    if (i >= t.size()) break;
    if (step.member) {
      i = member_value(t, member_key_end(t, i, step.index));
      continue;
    }
    i = skip_blanks(t, i + 1);
    for (std::size_t n = 0; n < step.index && i < t.size(); ++n) i = next_item(t, value_end(t, i));
  }
  return i;
}

}  // namespace korvalin::wire
