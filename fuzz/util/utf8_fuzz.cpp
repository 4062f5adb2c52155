// Arbitrary bytes through the UTF-8 validator. Checks, beyond "no crash, no undefined behaviour":
//  - the sequence length at every offset agrees with a decoder written from the Unicode
//    definition (code point from the bits, then overlong, surrogate and range checks);
//  - the first invalid offset is where walking the text sequence by sequence stops;
//  - lossy text is valid UTF-8, equals the input when that was valid, and is its own lossy text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/utf8.h"

namespace {

[[noreturn]] void fault(const char* what, std::size_t offset) {
  std::fprintf(stderr, "utf8_fuzz: %s at offset %zu\n", what, offset);
  std::abort();
}

// Length of the well-formed sequence at s[i] by decoding it, or 0.
std::size_t reference_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  std::size_t length;
  std::uint32_t cp;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[length]) return 0;               // overlong
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;        // surrogate
  if (cp > 0x10FFFF) return 0;                       // beyond Unicode
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (std::size_t i = 0; i < text.size(); ++i) {
    if (korvalin::utf8_sequence_length(text, i) != reference_length(text, i)) fault("sequence length", i);
  }
  if (korvalin::utf8_sequence_length(text, text.size()) != 0) fault("length past the end", text.size());

  std::size_t walked = 0;
  while (walked < text.size()) {
    const std::size_t n = reference_length(text, walked);
    if (n == 0) break;
    walked += n;
  }
  const std::size_t expected = walked == text.size() ? std::string_view::npos : walked;
  if (korvalin::first_invalid_utf8(text) != expected) fault("first invalid offset", walked);

  const std::string lossy = korvalin::utf8_lossy(text);
  if (korvalin::first_invalid_utf8(lossy) != std::string_view::npos) fault("lossy text is not UTF-8", 0);
  if (expected == std::string_view::npos && lossy != text) fault("valid text changed", 0);
  if (korvalin::utf8_lossy(lossy) != lossy) fault("lossy text not stable", 0);
  return 0;
}
