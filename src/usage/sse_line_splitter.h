#pragma once
// Splits a server-sent-event stream into lines as it passes, cut anywhere: lines end with CR, LF
// or CRLF, as the event stream format has it, and a CRLF cut between two chunks is still one line
// end. Both usage scanners read their lines through it: the event scanner piece by piece, holding
// nothing, and the chat line scanner whole lines, holding an unfinished line up to a bound.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace korvalin::usage {

class SseLineSplitter {
 public:
  // An unfinished line held longer than this is dropped, and so is the rest of that line up to
  // its end (the bytes still reach the client; only the usage on such a line goes uncounted).
  static constexpr std::size_t kMaxHeldLine = 65536;

  // Calls on_piece(piece, ends_line) for each piece of a line in the chunk, in order: each piece
  // but the last ends its line; the last may not, and its line goes on in the next chunk. Holds
  // nothing but whether the chunk ended with CR. A stream is read by pieces or by lines, not both.
  template <typename OnPiece>
  void for_each_piece(std::string_view chunk, OnPiece&& on_piece);

  // Calls on_line(line) for each line the chunk completes, held unfinished rest first. A line cut
  // past kMaxHeldLine held bytes is never passed on.
  template <typename OnLine>
  void for_each_line(std::string_view chunk, OnLine&& on_line);

  std::size_t held_bytes() const { return held_.size(); }

 private:
  static std::size_t find_in(std::string_view text, std::size_t from, char c) {
    const void* at = std::memchr(text.data() + from, c, text.size() - from);
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
  }

  // Keeps an unfinished rest, or starts dropping a line that grew past the bound.
  void hold(std::string_view rest);

  std::string held_;         // the unfinished line, for for_each_line
  bool dropping_ = false;    // inside a line that passed the bound
  bool after_cr_ = false;    // the last chunk ended with CR: an LF next is part of that line end
};

template <typename OnPiece>
void SseLineSplitter::for_each_piece(std::string_view chunk, OnPiece&& on_piece) {
  if (chunk.empty()) return;
  std::size_t pos = 0;
  // A CR that ended the previous chunk and an LF that starts this one are one line end.
  if (after_cr_ && chunk.front() == '\n') pos = 1;
  after_cr_ = false;
  // The next LF and the next CR at or after pos, each looked for again only once pos passes it,
  // so that a chunk is scanned once for each whatever mix of line ends it holds.
  std::size_t next_lf = find_in(chunk, pos, '\n');
  std::size_t next_cr = find_in(chunk, pos, '\r');
  while (pos < chunk.size()) {
    if (next_lf != std::string_view::npos && next_lf < pos) next_lf = find_in(chunk, pos, '\n');
    if (next_cr != std::string_view::npos && next_cr < pos) next_cr = find_in(chunk, pos, '\r');
    std::size_t end = next_lf < next_cr ? next_lf : next_cr;
    if (end == std::string_view::npos) {
      on_piece(chunk.substr(pos), false);
      return;
    }
    on_piece(chunk.substr(pos, end - pos), true);
    if (chunk[end] == '\r') {
      if (end + 1 == chunk.size()) {
        after_cr_ = true;
      } else if (chunk[end + 1] == '\n') {
        ++end;
      }
    }
    pos = end + 1;
  }
}

template <typename OnLine>
void SseLineSplitter::for_each_line(std::string_view chunk, OnLine&& on_line) {
  for_each_piece(chunk, [&](std::string_view piece, bool ends_line) {
    if (!ends_line) {
      hold(piece);
    } else if (dropping_) {
      dropping_ = false;  // the over-long line ends here; its tail is not a line of its own
    } else if (held_.empty()) {
      on_line(piece);
    } else {
      // The first line of this chunk completes the one held from earlier chunks.
      held_.append(piece);
      on_line(std::string_view(held_));
      held_.clear();
    }
  });
}

}  // namespace korvalin::usage
