#include "proxy/sse_usage_scanner.h"

#include "proxy/usage.h"

namespace korvalin::proxy {

std::vector<StreamUsage> SseUsageScanner::feed(std::string_view chunk) {
  std::vector<StreamUsage> found;
  std::size_t pos = 0;
  // A CR that ended the previous chunk and an LF that starts this one are one line end.
  if (after_cr_ && !chunk.empty() && chunk.front() == '\n') pos = 1;
  after_cr_ = false;
  while (pos < chunk.size()) {
    std::size_t end = chunk.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      hold(chunk.substr(pos));
      break;
    }
    const std::string_view piece = chunk.substr(pos, end - pos);
    if (discarding_) {
      discarding_ = false;  // the over-long line ends here; its tail is not a line of its own
    } else if (pending_.empty()) {
      scan_line(piece, found);
    } else {
      // The first line of this chunk completes the one held from earlier chunks.
      pending_.append(piece);
      scan_line(pending_, found);
      pending_.clear();
    }
    if (chunk[end] == '\r') {
      if (end + 1 == chunk.size()) {
        after_cr_ = true;
      } else if (chunk[end + 1] == '\n') {
        ++end;
      }
    }
    pos = end + 1;
  }
  return found;
}

void SseUsageScanner::hold(std::string_view rest) {
  if (discarding_) return;
  if (pending_.size() + rest.size() > kMaxPendingLine) {
    pending_.clear();
    discarding_ = true;  // skip everything up to the next line end
    return;
  }
  pending_.append(rest);
}

void SseUsageScanner::scan_line(std::string_view line, std::vector<StreamUsage>& found) {
  if (line.size() < 5 || line.substr(0, 5) != "data:") return;
  std::string_view payload = line.substr(5);
  if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
  if (payload == "[DONE]") return;
  auto usage = read_usage(parser_, payload);
  if (!usage || !usage->prompt || !usage->completion) return;
  if (*usage->prompt == 0 && *usage->completion == 0) return;
  found.push_back({*usage->prompt, *usage->completion});
}

}  // namespace korvalin::proxy
