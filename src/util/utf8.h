#pragma once
// Well-formed UTF-8, checked in one place for the whole program: the configuration loader refuses
// a file that is not UTF-8, the JSON fault finder names the first bad byte of a refused body, and
// log lines and error bodies turn arbitrary upstream bytes into text. Well-formed means the
// Unicode definition: no overlong forms, no encoded surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvalin {

namespace utf8_detail {

// What a lead byte of a multi-byte sequence demands: how many continuation bytes follow, and the
// range of the first of them (narrower than 80..BF where overlong forms, surrogates or code
// points above U+10FFFF would start). `follow` is 0 for a byte that starts no sequence.
struct Lead {
  unsigned char follow;
  unsigned char lo;
  unsigned char hi;
};

constexpr Lead lead_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF};
  if (c == 0xE0) return {2, 0xA0, 0xBF};
  if (c == 0xED) return {2, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {2, 0x80, 0xBF};
  if (c == 0xF0) return {3, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {3, 0x80, 0xBF};
  if (c == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace utf8_detail

// Length of the well-formed sequence that starts at `s[i]` (1 to 4), or 0 when none does there.
// Inline: the JSON fault finder calls it for every non-ASCII byte of a refused body.
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (i >= s.size()) return 0;
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  const utf8_detail::Lead lead = utf8_detail::lead_of(c);
  if (lead.follow == 0 || s.size() - i <= lead.follow) return 0;
  if (byte(i + 1) < lead.lo || byte(i + 1) > lead.hi) return 0;
  for (std::size_t k = 2; k <= lead.follow; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return lead.follow + 1u;
}

// The offset of the first byte that does not start a well-formed sequence, or npos.
std::size_t first_invalid_utf8(std::string_view bytes);

// UTF-8 text from arbitrary bytes: each maximal ill-formed subpart becomes one U+FFFD. Returns
// the input unchanged when it is valid (the common case costs one validation pass).
std::string utf8_lossy(std::string_view bytes);
// The same, keeping the string itself when it is valid.
std::string utf8_lossy(std::string&& bytes);

}  // namespace korvalin
