#include "proxy/sse_usage_scanner.h"

#include <cstring>

#include "proxy/usage.h"

namespace korvalin::proxy {

namespace {

std::size_t find_in(std::string_view text, std::size_t from, char c) {
  const void* at = std::memchr(text.data() + from, c, text.size() - from);
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : std::string_view::npos;
}

// `text` holds `first` followed by `rest`; each `first` is found with memchr, which scans a
// word at a time (memmem goes byte by byte for a short needle).
bool contains(std::string_view text, char first, std::string_view rest) {
  for (std::size_t at = find_in(text, 0, first); at != std::string_view::npos; at = find_in(text, at + 1, first)) {
    if (text.substr(at + 1, rest.size()) == rest) return true;
  }
  return false;
}

// A JSON text can only carry usage if it names the "usage" member: spelled out, or with a \u
// escape somewhere in the name (no other escape stands for a letter). Every other line, which is
// nearly every event of a stream, is passed over without a parse.
bool may_carry_usage(std::string_view json) { return contains(json, 'u', "sage") || contains(json, '\\', "u"); }

}  // namespace

std::vector<StreamUsage> SseUsageScanner::feed(std::string_view chunk) {
  std::vector<StreamUsage> found;
  std::size_t pos = 0;
  // A CR that ended the previous chunk and an LF that starts this one are one line end.
  if (after_cr_ && !chunk.empty() && chunk.front() == '\n') pos = 1;
  after_cr_ = false;
  // The next LF and the next CR at or after pos, each looked for again only once pos passes it,
  // so that a chunk is scanned once for each whatever mix of line ends it holds.
  std::size_t next_lf = find_in(chunk, pos, '\n');
  std::size_t next_cr = find_in(chunk, pos, '\r');
  while (pos < chunk.size()) {
    if (next_lf != std::string_view::npos && next_lf < pos) next_lf = find_in(chunk, pos, '\n');
    if (next_cr != std::string_view::npos && next_cr < pos) next_cr = find_in(chunk, pos, '\r');
    std::size_t end = std::min(next_lf, next_cr);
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
  if (!may_carry_usage(payload)) return;
  auto usage = read_usage(payload);
  if (!usage || !usage->prompt || !usage->completion) return;
  if (*usage->prompt == 0 && *usage->completion == 0) return;
  found.push_back({*usage->prompt, *usage->completion, usage->cache_read.value_or(0), usage->cache_write.value_or(0),
                   usage->reasoning.value_or(0)});
}

}  // namespace korvalin::proxy
