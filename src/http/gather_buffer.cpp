/*
 * Records a gather write as tagged offsets and pointers and turns them into string views only when
 * pieces() is called, because text_ and held_ may reallocate while pieces are still being
 * appended.
 */
#include "http/gather_buffer.h"

#include <utility>

namespace korvalin::http {

// Only the address of this array matters: it tags a held piece, so Piece needs no separate kind
// field.
const char GatherBuffer::kHeldMark[1] = {};

GatherBuffer::Kind GatherBuffer::Piece::kind() const {
  if (!ref) return Kind::Text;
  return ref == kHeldMark ? Kind::Held : Kind::Ref;
}

void GatherBuffer::append_owned(std::string bytes) {
  // Small owned bytes go into text_, where they can merge with the framing next to them.
  if (bytes.size() < kCopyBelow) return append_text(bytes);
  const std::size_t size = bytes.size();
  held_.push_back(std::move(bytes));
  add(Kind::Held, nullptr, held_.size() - 1, size);
}

void GatherBuffer::add(Kind kind, const char* ref, std::size_t offset, std::size_t size) {
  // Empty appends add no piece, not even an empty view.
  if (size == 0) return;
  size_ += size;
  // Text right after text extends the same piece: fewer buffers in the write.
  if (kind == Kind::Text && !pieces_.empty() && pieces_.back().kind() == Kind::Text &&
      pieces_.back().offset + pieces_.back().size == offset) {
    pieces_.back().size += size;
    return;
  }
  pieces_.push_back({kind == Kind::Held ? kHeldMark : ref, offset, size});
}

std::span<const std::string_view> GatherBuffer::pieces() {
  // The views are rebuilt on every call, so each one points into text_ and held_ as they are now.
  resolved_.clear();
  for (const Piece& p : pieces_) {
    switch (p.kind()) {
      case Kind::Text:
        resolved_.emplace_back(text_.data() + p.offset, p.size);
        break;
      case Kind::Ref:
        resolved_.emplace_back(p.ref, p.size);
        break;
      case Kind::Held:
        resolved_.emplace_back(held_[p.offset].data(), p.size);
        break;
    }
  }
  return {resolved_.data(), resolved_.size()};
}

}  // namespace korvalin::http
