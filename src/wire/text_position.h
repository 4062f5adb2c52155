#pragma once
// Line and column of a place in a JSON text, as the reader's messages give it: after consuming
// `end` bytes, the line is one more than the line breaks consumed and the column counts the
// bytes consumed since the last of them (column 0 right after a line break or at the start).

#include <cstddef>
#include <string>
#include <string_view>

namespace korvalin::wire {

struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

TextPosition position_after(std::string_view text, std::size_t end);

// " at line L column C" for the position after consuming `end` bytes.
std::string position_suffix(std::string_view text, std::size_t end);

}  // namespace korvalin::wire
