#include "proxy/sse_usage_scanner.h"

#include "proxy/usage.h"

namespace korvalin::proxy {

std::vector<StreamUsage> SseUsageScanner::feed(std::string_view chunk) {
  std::vector<StreamUsage> found;
  std::size_t pos = 0;
  std::size_t nl = chunk.find('\n');
  if (!pending_.empty() && nl != std::string_view::npos) {
    // The first line of this chunk completes the one held from earlier chunks.
    pending_.append(chunk.data(), nl);
    scan_line(pending_, found);
    pending_.clear();
    pos = nl + 1;
    nl = chunk.find('\n', pos);
  }
  while (nl != std::string_view::npos) {
    scan_line(chunk.substr(pos, nl - pos), found);
    pos = nl + 1;
    nl = chunk.find('\n', pos);
  }
  std::string_view rest = chunk.substr(pos);
  if (pending_.size() + rest.size() > kMaxPendingLine) {
    pending_.clear();
  } else {
    pending_.append(rest);
  }
  return found;
}

void SseUsageScanner::scan_line(std::string_view line, std::vector<StreamUsage>& found) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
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
