// Arbitrary bytes as a JSON text read by PathScanner, following a.b, a.t and t. The first byte
// chooses a cut point; the rest is the text. Checks, beyond "no crash, no undefined behaviour":
//  - the text fed whole, fed in the two parts the cut point makes, and fed byte by byte gives the
//    same status and captures;
//  - feeding never allocates: the scanner's memory is its fixed size whatever the text;
//  - whatever simdjson accepts is a complete text to the scanner (the scanner accepts more: it
//    leaves the bytes of strings unchecked as UTF-8, and nesting past its depth unparsed), and
//    there every path simdjson finds was reached, a count captured is the integer simdjson reads
//    and a text captured the string it reads.

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "json/path_scanner.h"

using korvalin::json::PathCapture;
using korvalin::json::PathScanner;

namespace {

std::size_t allocation_count = 0;

void* counted_alloc(std::size_t size) {
  ++allocation_count;
  return std::malloc(size == 0 ? 1 : size);
}

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "path_scanner_fuzz: %s\n", what);
  std::abort();
}

constexpr std::size_t kPaths = 3;

struct Outcome {
  PathScanner::Status status = PathScanner::Status::Open;
  std::array<PathCapture, kPaths> captures{};
};

bool same(const PathCapture& a, const PathCapture& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == PathCapture::Kind::Unsigned) return a.number == b.number;
  if (a.kind == PathCapture::Kind::Text) return a.text() == b.text();
  return true;
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.status != b.status) return false;
  for (std::size_t i = 0; i < kPaths; ++i) {
    if (!same(a.captures[i], b.captures[i])) return false;
  }
  return true;
}

// The text in these pieces, then the line end that completes a number written last.
Outcome scan(const std::vector<std::string_view>& pieces) {
  PathScanner scanner;
  const std::size_t slots[kPaths] = {scanner.follow({"a", "b"}), scanner.follow({"a", "t"}), scanner.follow({"t"})};
  const std::size_t before = allocation_count;
  for (std::string_view piece : pieces) scanner.feed(piece);
  Outcome out;
  out.status = scanner.feed("\n");
  if (allocation_count != before) fault("feeding allocated memory");
  for (std::size_t i = 0; i < kPaths; ++i) out.captures[i] = scanner.capture(slots[i]);
  return out;
}

// Checks one capture against the value simdjson finds on its path, if any.
void check_against(simdjson::dom::element root, std::initializer_list<const char*> keys, const PathCapture& capture) {
  simdjson::dom::element value = root;
  for (const char* key : keys) {
    if (value[key].get(value) != simdjson::SUCCESS) return;  // not there (or first under another form)
  }
  switch (capture.kind) {
    case PathCapture::Kind::Absent:
      fault("a path simdjson finds was never reached");
    case PathCapture::Kind::Unsigned: {
      std::uint64_t number = 0;
      if (value.get_uint64().get(number) != simdjson::SUCCESS || number != capture.number) {
        fault("a captured count differs from simdjson's");
      }
      return;
    }
    case PathCapture::Kind::Text: {
      std::string_view text;
      if (value.get_string().get(text) != simdjson::SUCCESS || text != capture.text()) {
        fault("a captured text differs from simdjson's");
      }
      return;
    }
    case PathCapture::Kind::Other:
      return;
  }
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
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const Outcome whole = scan({text});
  const std::size_t cut = text.empty() ? 0 : data[0] * text.size() / 255;
  if (!same(scan({text.substr(0, cut), text.substr(cut)}), whole)) fault("the text cut in two reads differently");
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(text.substr(i, 1));
  if (!same(scan(bytes), whole)) fault("the text fed byte by byte reads differently");

  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(simdjson::padded_string(text)).get(root) != simdjson::SUCCESS) return 0;
  if (whole.status != PathScanner::Status::Complete) fault("simdjson accepts a text the scanner does not complete");
  check_against(root, {"a", "b"}, whole.captures[0]);
  check_against(root, {"a", "t"}, whole.captures[1]);
  check_against(root, {"t"}, whole.captures[2]);
  return 0;
}
