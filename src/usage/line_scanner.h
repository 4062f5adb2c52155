#pragma once
// Reads token usage from a chat completion stream as it passes, one complete line at a time,
// without holding anything back from the client: the "data:" lines whose JSON carries usage.

#include <cstddef>
#include <string_view>
#include <vector>

#include "usage/sse_line_splitter.h"
#include "usage/usage.h"

namespace korvalin::usage {

class LineScanner {
 public:
  // A line whose unfinished rest passes this many held bytes goes uncounted.
  static constexpr std::size_t kMaxPendingLine = SseLineSplitter::kMaxHeldLine;

  // Appends a chunk and returns the usage of every complete "data:" line in it that carries
  // both token counts with at least one above zero. Each has every count set: the cached and
  // reasoning tokens that line details, zero where it details none.
  std::vector<Usage> feed(std::string_view chunk);

  std::size_t pending_bytes() const { return lines_.held_bytes(); }

 private:
  SseLineSplitter lines_;
};

}  // namespace korvalin::usage
