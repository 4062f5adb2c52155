#pragma once
// Reads token usage from a server-sent-event stream as it passes, one complete line at a time,
// without holding anything back from the client.

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::proxy {

struct StreamUsage {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
};

class SseUsageScanner {
 public:
  // An unterminated rest longer than this is dropped from scanning (the bytes still reach the
  // client; only the usage on such a line goes uncounted).
  static constexpr std::size_t kMaxPendingLine = 65536;

  // Appends a chunk and returns the usage of every complete "data:" line in it that carries
  // both token counts with at least one above zero.
  std::vector<StreamUsage> feed(std::string_view chunk);

  std::size_t pending_bytes() const { return pending_.size(); }

 private:
  void scan_line(std::string_view line, std::vector<StreamUsage>& found);

  std::string pending_;  // bytes after the last line feed seen
  simdjson::dom::parser parser_;
};

}  // namespace korvalin::proxy
