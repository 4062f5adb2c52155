#include "util/utf8.h"

namespace korvalin {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at s[i], or 0 when it is not valid. On an invalid
// sequence, `maximal` receives how many bytes form its longest valid prefix (at least 1): that
// whole prefix is replaced by one U+FFFD, as the Unicode "maximal subpart" practice says.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& maximal) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  maximal = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    maximal = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  std::size_t copied = 0;  // bytes before this index are already in `out`
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t maximal;
    std::size_t n = valid_sequence(bytes, i, maximal);
    if (n > 0) {
      i += n;
      continue;
    }
    if (out.empty()) out.reserve(bytes.size() + 16);
    out.append(bytes.data() + copied, i - copied);
    out.append(kReplacement);
    i += maximal;
    copied = i;
  }
  if (copied == 0) return std::string(bytes);
  out.append(bytes.data() + copied, bytes.size() - copied);
  return out;
}

}  // namespace korvalin
