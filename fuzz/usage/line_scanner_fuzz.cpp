// Arbitrary bytes as a chat completion event stream read by LineScanner. The first three
// bytes choose cut points; the rest is the stream. Checks, beyond "no crash, no undefined
// behaviour", that the stream fed whole, fed in the four parts the cut points make and fed byte
// by byte finds exactly the usage of a plain reading: the stream split at every CR, LF or CRLF,
// and every complete "data:" line parsed as JSON, with no pre-check on its bytes. Streams up to
// the scanner's bound on a held line, so that no line is dropped for its length.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <vector>

#include "usage/line_scanner.h"
#include "usage/read_body.h"

using korvalin::usage::Dialect;
using korvalin::usage::LineScanner;
using korvalin::usage::Usage;

namespace {

// input, output, cache read, cache write, reasoning
using Found = std::vector<std::array<std::uint64_t, 5>>;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "line_scanner_fuzz: %s\n", what);
  std::abort();
}

Found scan(const std::vector<std::string_view>& pieces) {
  LineScanner scanner;
  Found found;
  for (std::string_view piece : pieces) {
    for (const Usage& u : scanner.feed(piece)) {
      if (!u.input || !u.output || !u.cache_read || !u.cache_write || !u.reasoning) {
        fault("a usage line left a count unset");
      }
      found.push_back({*u.input, *u.output, *u.cache_read, *u.cache_write, *u.reasoning});
    }
  }
  return found;
}

void read_line(std::string_view line, Found& found) {
  if (line.substr(0, 5) != "data:") return;
  line.remove_prefix(5);
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (line == "[DONE]") return;
  const auto usage = korvalin::usage::read_body(line, Dialect::Chat);
  if (!usage || !usage->input || !usage->output) return;
  if (*usage->input == 0 && *usage->output == 0) return;
  found.push_back({*usage->input, *usage->output, usage->cache_read.value_or(0), usage->cache_write.value_or(0),
                   usage->reasoning.value_or(0)});
}

Found plain_reading(std::string_view stream) {
  Found found;
  std::size_t start = 0;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    if (stream[i] != '\r' && stream[i] != '\n') continue;
    read_line(stream.substr(start, i - start), found);
    if (stream[i] == '\r' && i + 1 < stream.size() && stream[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return found;  // an unterminated rest is no line yet
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);
  if (stream.size() > LineScanner::kMaxPendingLine) return 0;

  const Found expected = plain_reading(stream);
  if (scan({stream}) != expected) fault("the stream fed whole reads differently from a plain reading");

  std::size_t cuts[3];
  for (int i = 0; i < 3; ++i) cuts[i] = stream.empty() ? 0 : data[i] * stream.size() / 255;
  std::sort(std::begin(cuts), std::end(cuts));
  const std::vector<std::string_view> parts = {stream.substr(0, cuts[0]), stream.substr(cuts[0], cuts[1] - cuts[0]),
                                               stream.substr(cuts[1], cuts[2] - cuts[1]), stream.substr(cuts[2])};
  if (scan(parts) != expected) fault("the stream cut in four parts reads differently");

  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));
  if (scan(bytes) != expected) fault("the stream fed byte by byte reads differently");
  return 0;
}
