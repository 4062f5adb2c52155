#include "usage/line_scanner.h"

#include <cstring>

#include "usage/read_body.h"

namespace korvalin::usage {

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

void scan_line(std::string_view line, std::vector<Usage>& found) {
  if (line.size() < 5 || line.substr(0, 5) != "data:") return;
  std::string_view payload = line.substr(5);
  if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
  if (payload == "[DONE]") return;
  if (!may_carry_usage(payload)) return;
  auto usage = read_body(payload, Dialect::Chat);
  if (!usage || !usage->input || !usage->output) return;
  if (*usage->input == 0 && *usage->output == 0) return;
  found.push_back({usage->input, usage->output, usage->cache_read.value_or(0), usage->cache_write.value_or(0),
                   usage->reasoning.value_or(0)});
}

}  // namespace

std::vector<Usage> LineScanner::feed(std::string_view chunk) {
  std::vector<Usage> found;
  lines_.for_each_line(chunk, [&](std::string_view line) { scan_line(line, found); });
  return found;
}

}  // namespace korvalin::usage
