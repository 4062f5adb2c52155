#pragma once
// Reads token usage from a server-sent-event stream as it passes, one complete line at a time,
// without holding anything back from the client. Lines end with CR, LF or CRLF, as the event
// stream format has it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::proxy {

// Token counts a stream reported, or added to what it reported before; the last three are parts
// reported beside the first two, as TokenUsage has them.
struct StreamUsage {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t reasoning = 0;
};

class SseUsageScanner {
 public:
  // An unterminated rest longer than this is dropped from scanning, and so is the rest of that
  // line up to its end (the bytes still reach the client; only the usage on such a line goes
  // uncounted).
  static constexpr std::size_t kMaxPendingLine = 65536;

  // Appends a chunk and returns the usage of every complete "data:" line in it that carries
  // both token counts with at least one above zero (with the cached and reasoning tokens that
  // line details, if any).
  std::vector<StreamUsage> feed(std::string_view chunk);

  std::size_t pending_bytes() const { return pending_.size(); }

 private:
  void scan_line(std::string_view line, std::vector<StreamUsage>& found);
  // Keeps an unterminated rest, or starts skipping a line that grew past the bound.
  void hold(std::string_view rest);

  std::string pending_;     // bytes after the last line end seen
  bool discarding_ = false;  // inside a line that passed the bound
  bool after_cr_ = false;    // the last chunk ended with CR: an LF next is part of that line end
};

}  // namespace korvalin::proxy
