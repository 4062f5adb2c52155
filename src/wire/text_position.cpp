#include "wire/text_position.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace korvalin::wire {

TextPosition position_after(std::string_view text, std::size_t end) {
  end = std::min(end, text.size());
  if (end == 0) return TextPosition{};
  const char* p = text.data();
  const char* stop = p + end;
  const char* line_start = p;
  TextPosition pos;
  while (const void* found = std::memchr(p, '\n', static_cast<std::size_t>(stop - p))) {
    ++pos.line;
    p = static_cast<const char*>(found) + 1;
    line_start = p;
  }
  pos.column = static_cast<std::size_t>(stop - line_start);
  return pos;
}

std::string position_suffix(std::string_view text, std::size_t end) {
  TextPosition pos = position_after(text, end);
  return fmt::format(" at line {} column {}", pos.line, pos.column);
}

}  // namespace korvalin::wire
