// Arbitrary bytes as an event stream read by EventScanner. The first byte chooses the
// dialect, the next three choose cut points; the rest is the stream. Checks, beyond "no crash,
// no undefined behaviour":
//  - the stream fed whole, fed in the four parts the cut points make, and fed byte by byte
//    gives the same usage;
//  - a stream without CR reads the same with every LF written as CRLF or as CR;
//  - feeding never allocates: the scanner's memory is its fixed size whatever the input.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "usage/event_scanner.h"

using korvalin::usage::Dialect;
using korvalin::usage::EventScanner;
using korvalin::usage::Usage;

namespace {

std::size_t allocation_count = 0;

void* counted_alloc(std::size_t size) {
  ++allocation_count;
  return std::malloc(size == 0 ? 1 : size);
}

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "event_scanner_fuzz: %s\n", what);
  std::abort();
}

Usage scan(Dialect dialect, const std::vector<std::string_view>& pieces) {
  EventScanner scanner(dialect);
  const std::size_t before = allocation_count;
  for (std::string_view piece : pieces) scanner.feed(piece);
  if (allocation_count != before) fault("feeding allocated memory");
  return scanner.usage();
}

std::string with_line_ends(std::string_view stream, std::string_view line_end) {
  std::string out;
  for (char c : stream) {
    if (c == '\n') {
      out.append(line_end);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Every non-aligned form is replaced, so nothing taken through one is given back through a form
// left to the library; the aligned forms are left to the library as a whole.
void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const Dialect dialects[] = {Dialect::Completions, Dialect::Responses, Dialect::Messages};
  const Dialect dialect = dialects[data[0] % 3];
  const std::string_view stream(reinterpret_cast<const char*>(data + 4), size - 4);

  const Usage whole = scan(dialect, {stream});

  std::size_t cuts[3];
  for (int i = 0; i < 3; ++i) cuts[i] = stream.empty() ? 0 : data[1 + i] * stream.size() / 255;
  std::sort(std::begin(cuts), std::end(cuts));
  const std::vector<std::string_view> parts = {stream.substr(0, cuts[0]), stream.substr(cuts[0], cuts[1] - cuts[0]),
                                               stream.substr(cuts[1], cuts[2] - cuts[1]), stream.substr(cuts[2])};
  if (scan(dialect, parts) != whole) fault("the stream cut in four parts reads differently");

  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));
  if (scan(dialect, bytes) != whole) fault("the stream fed byte by byte reads differently");

  if (stream.find('\r') == std::string_view::npos) {
    for (std::string_view line_end : {"\r\n", "\r"}) {
      const std::string other = with_line_ends(stream, line_end);
      if (scan(dialect, {other}) != whole) fault("other line ends read differently");
    }
  }
  return 0;
}
