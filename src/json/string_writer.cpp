// JSON string literals, the bulk of every request the proxy encodes again: an agent's request is
// tens or hundreds of kilobytes of prose and code, with a byte to escape every few dozen (a
// newline, a quote). The text is scanned 64 bytes at a time (four 16-byte vectors) for the bytes
// that need an escape (controls, the quote, the backslash), giving a mask of where they are; the
// runs between them are copied in whole 16-byte stores and each escape written after its run, so
// the cost is per block and per escape, not per byte. The output is sized once for the text as
// it is (plus room for the stores that reach past it), and grows only when escapes outrun that
// room.

#include <array>
#include <cstdint>
#include <cstring>

#include "json/value.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvalin::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kBlock = 16;
constexpr std::size_t kWideBlock = 64;
// Room past the text as it is: the escapes of a wide block at their longest, and a block.
constexpr std::size_t kSlack = 6 * kWideBlock + kBlock;

constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The escape of each byte that needs one (all are below 0x60), padded to 8 bytes so that it is written in one store,
// and its length (2 or 6).
struct Escape {
  char text[8];
  std::uint8_t size;
};

constexpr std::array<Escape, 0x60> kEscapes = [] {
  std::array<Escape, 0x60> table{};
  for (unsigned c = 0; c < table.size(); ++c) {
    Escape& e = table[c];
    e.text[0] = '\\';
    e.size = 2;
    switch (c) {
      case '"': e.text[1] = '"'; break;
      case '\\': e.text[1] = '\\'; break;
      case '\n': e.text[1] = 'n'; break;
      case '\r': e.text[1] = 'r'; break;
      case '\t': e.text[1] = 't'; break;
      case '\b': e.text[1] = 'b'; break;
      case '\f': e.text[1] = 'f'; break;
      default:
        e.text[1] = 'u';
        e.text[2] = '0';
        e.text[3] = '0';
        e.text[4] = kHex[c >> 4];
        e.text[5] = kHex[c & 0xf];
        e.size = 6;
    }
  }
  return table;
}();

// Writes the escape of a byte that needs one at `to`, with 8 bytes of room; returns its length.
std::size_t write_escape(unsigned char c, char* to) {
  const Escape& e = kEscapes[c];
  std::memcpy(to, e.text, sizeof e.text);
  return e.size;
}

// Bit i set when byte i of the 16 at `block` needs an escape.
std::uint64_t escape_mask(const char* block) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  // Unsigned v <= 0x1f: saturating v - 0x1f is zero.
  const __m128i control = _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1f)), _mm_setzero_si128());
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
#else
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < kBlock; ++i) mask |= std::uint64_t{needs_escape(static_cast<unsigned char>(block[i]))} << i;
  return mask;
#endif
}

// The same for the 64 bytes of a wide block.
std::uint64_t wide_escape_mask(const char* block) {
  return escape_mask(block) | escape_mask(block + 16) << 16 | escape_mask(block + 32) << 32 |
         escape_mask(block + 48) << 48;
}

// Copies `n` bytes in whole 16-byte stores: reads and writes up to 15 bytes past them.
void copy_blocks(char* to, const char* from, std::size_t n) {
  for (std::size_t i = 0; i < n; i += kBlock) std::memcpy(to + i, from + i, kBlock);
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
  const char* in = text.data();
  const char* const end = in + text.size();
  if (text.size() < kBlock) {
    // A key or a short value: written into a buffer on the stack and appended at once, without
    // the room the block stores need.
    char buffer[2 + 6 * kBlock + 8];
    std::size_t at = 0;
    buffer[at++] = '"';
    for (; in < end; ++in) {
      const unsigned char c = static_cast<unsigned char>(*in);
      if (needs_escape(c)) {
        at += write_escape(c, buffer + at);
      } else {
        buffer[at++] = static_cast<char>(c);
      }
    }
    buffer[at++] = '"';
    out.append(buffer, at);
    return;
  }
  // Room: the quotes, the text as it is, the escapes of one wide block and a block past the end
  // for the whole-block stores. The escapes' extra bytes are not counted beyond that, so there is
  // room to check before the escapes of each block, and it grows by an eighth of what is left.
  std::size_t at = out.size();
  out.resize(at + text.size() + 2 + kSlack);
  char* o = out.data();
  // Before `escapes` escapes from the byte at `from` on: room for them at their longest, the
  // rest of the text, the closing quote and the block of slack (which the escapes' 8-byte
  // stores use too).
  auto room_for_escapes = [&](const char* from, std::size_t escapes) {
    const std::size_t rest = static_cast<std::size_t>(end - from);
    const std::size_t need = at + 6 * escapes + rest + 1 + kBlock;
    if (need <= out.size()) return;
    out.resize(need + rest / 8 + kSlack);
    o = out.data();
  };
  o[at++] = '"';
  // Wide blocks while the stores of their runs, which read up to a block past them, stay in the
  // text. Each escape's run is copied from the previous one's end.
  while (end - in >= static_cast<std::ptrdiff_t>(kWideBlock + kBlock)) {
    std::uint64_t mask = wide_escape_mask(in);
    if (mask != 0) room_for_escapes(in, kWideBlock);
    std::size_t from = 0;  // in the block: the first byte not yet written
    while (mask != 0) {
      const std::size_t hit = static_cast<std::size_t>(__builtin_ctzll(mask));
      copy_blocks(o + at, in + from, hit - from);
      at += hit - from;
      at += write_escape(static_cast<unsigned char>(in[hit]), o + at);
      from = hit + 1;
      mask &= mask - 1;
    }
    copy_blocks(o + at, in + from, kWideBlock - from);
    at += kWideBlock - from;
    in += kWideBlock;
  }
  while (end - in >= static_cast<std::ptrdiff_t>(kBlock)) {
    const std::uint64_t mask = escape_mask(in);
    std::memcpy(o + at, in, kBlock);
    if (mask == 0) {
      at += kBlock;
      in += kBlock;
      continue;
    }
    const std::size_t run = static_cast<std::size_t>(__builtin_ctzll(mask));
    at += run;
    in += run;
    room_for_escapes(in, 1);
    at += write_escape(static_cast<unsigned char>(*in++), o + at);
  }
  for (; in < end; ++in) {
    const unsigned char c = static_cast<unsigned char>(*in);
    if (!needs_escape(c)) {
      o[at++] = static_cast<char>(c);
      continue;
    }
    room_for_escapes(in, 1);
    at += write_escape(c, o + at);
  }
  o[at++] = '"';
  out.resize(at);
}

}  // namespace korvalin::json
