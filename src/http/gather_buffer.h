#pragma once
// The bytes of one gather write, in order: framing text the buffer owns (heads, chunk-size
// lines, the last chunk) between body bytes that stay where the caller keeps them. Bodies are
// never copied, the framing storage is kept from one answer to the next, and several framed
// pieces may be appended before one write. Bytes handed over whole (a pulled chunk) are copied
// into the framing storage when small, so that a run of small chunks is one piece of the write,
// and kept as they are when large.

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace korvalin::http {

class GatherBuffer {
 public:
  // Appends framing text, copied into the buffer.
  void append_text(std::string_view text) {
    append_rendered([text](std::string& out) { out += text; });
  }

  // Appends framing text that `render(std::string& out)` writes in place; it may only append.
  template <class Render>
  void append_rendered(Render&& render) {
    const std::size_t from = text_.size();
    render(text_);
    add(Kind::Text, nullptr, from, text_.size() - from);
  }

  // Appends bytes by reference; they must stay unchanged until the write has completed.
  void append_ref(std::string_view bytes) { add(Kind::Ref, bytes.data(), 0, bytes.size()); }

  // Appends bytes the buffer takes over until clear(). Below kCopyBelow they are copied, so
  // small chunks between framing text add no piece of their own.
  void append_owned(std::string bytes);
  static constexpr std::size_t kCopyBelow = 4096;

  // The pieces in order; valid until the buffer next changes.
  std::span<const std::string_view> pieces();

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  // Forgets the content; the storage stays for the next answer.
  void clear() {
    text_.clear();
    pieces_.clear();
    held_.clear();
    size_ = 0;
  }

  // Forgets the content and gives the framing storage back, for a connection going idle.
  void release() {
    clear();
    std::string().swap(text_);
  }

 private:
  // Text pieces hold an offset into text_, which moves as it grows, and held pieces an index
  // into held_; both are resolved last.
  enum class Kind : unsigned char { Text, Ref, Held };
  struct Piece {
    const char* ref;     // the bytes of a Ref; nullptr for Text, kHeldMark for Held
    std::size_t offset;  // Text: into text_; Held: the index in held_
    std::size_t size;
    Kind kind() const;
  };
  static const char kHeldMark[1];

  void add(Kind kind, const char* ref, std::size_t offset, std::size_t size);

  // A whole answer is two pieces, and a streamed body's small chunks share one text piece with
  // their framing: the common writes allocate nothing. Kept small, as every connection holds one.
  static constexpr std::size_t kInlinePieces = 4;

  std::string text_;
  boost::container::small_vector<std::string, 1> held_;
  boost::container::small_vector<Piece, kInlinePieces> pieces_;
  boost::container::small_vector<std::string_view, kInlinePieces> resolved_;
  std::size_t size_ = 0;
};

}  // namespace korvalin::http
