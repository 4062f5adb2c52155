#include "http/gather_buffer.h"

namespace korvalin::http {

void GatherBuffer::add(const char* ref, std::size_t offset, std::size_t size) {
  if (size == 0) return;
  size_ += size;
  // Text right after text extends the same piece: fewer buffers in the write.
  if (!ref && !pieces_.empty() && !pieces_.back().ref &&
      pieces_.back().offset + pieces_.back().size == offset) {
    pieces_.back().size += size;
    return;
  }
  pieces_.push_back({ref, offset, size});
}

std::span<const std::string_view> GatherBuffer::pieces() {
  resolved_.clear();
  for (const Piece& p : pieces_) {
    resolved_.emplace_back(p.ref ? p.ref : text_.data() + p.offset, p.size);
  }
  return {resolved_.data(), resolved_.size()};
}

}  // namespace korvalin::http
