#pragma once
// Reads the usage of a streamed answer as its chunks pass, in its API's dialect, and tells after
// each chunk what the stream reported beyond what it had reported before: so what a stream
// reported is counted as it comes, and a client that leaves mid-stream leaves it counted. A chat
// stream adds the usage of each of its usage lines; the other APIs' streams report running
// totals, of which only the growth counts.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "usage/dialect.h"
#include "usage/event_scanner.h"
#include "usage/line_scanner.h"
#include "usage/usage.h"

namespace korvalin::usage {

class StreamReader {
 public:
  explicit StreamReader(Dialect dialect);

  // What the chunk added beyond what was already reported: nothing when it added nothing;
  // otherwise input and output are set (zero when unchanged), and so are the cache and reasoning
  // counts, to what each added (zero too). A running total that goes down adds nothing.
  std::optional<Usage> feed(std::string_view chunk);

 private:
  // What has been reported of an event scanner's totals.
  struct Reported {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
    std::uint64_t reasoning = 0;
  };

  std::variant<LineScanner, EventScanner> scanner_;
  Reported reported_;
};

}  // namespace korvalin::usage
