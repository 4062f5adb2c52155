#include "usage/sse_line_splitter.h"

namespace korvalin::usage {

void SseLineSplitter::hold(std::string_view rest) {
  if (dropping_) return;
  if (held_.size() + rest.size() > kMaxHeldLine) {
    held_.clear();
    dropping_ = true;  // skip everything up to the next line end
    return;
  }
  held_.append(rest);
}

}  // namespace korvalin::usage
