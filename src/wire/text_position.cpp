#include "wire/text_position.h"

#include <algorithm>

#include <fmt/format.h>

namespace korvalin::wire {

TextPosition position_after(std::string_view text, std::size_t end) {
  end = std::min(end, text.size());
  std::string_view consumed = text.substr(0, end);
  TextPosition pos;
  pos.line = 1 + static_cast<std::size_t>(std::count(consumed.begin(), consumed.end(), '\n'));
  std::size_t last_break = consumed.rfind('\n');
  pos.column = last_break == std::string_view::npos ? end : end - last_break - 1;
  return pos;
}

std::string position_suffix(std::string_view text, std::size_t end) {
  TextPosition pos = position_after(text, end);
  return fmt::format(" at line {} column {}", pos.line, pos.column);
}

}  // namespace korvalin::wire
