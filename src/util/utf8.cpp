#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace korvalin {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes at `s[i]`, where no well-formed sequence starts, form the longest prefix of one
// (at least 1): that whole prefix is replaced by one U+FFFD, the Unicode "maximal subpart" rule.
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
  const utf8_detail::Lead lead = utf8_detail::lead_of(static_cast<unsigned char>(s[i]));
  std::size_t n = 1;
  for (; n <= lead.follow && i + n < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i + n]);
    const unsigned char lo = n == 1 ? lead.lo : 0x80;
    const unsigned char hi = n == 1 ? lead.hi : 0xBF;
    if (b < lo || b > hi) break;
  }
  return n;
}

// The lossy copy of `bytes`, whose first ill-formed byte is at `i`.
std::string lossy_from(std::string_view bytes, std::size_t i) {
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t copied = 0;  // bytes before this index are already in `out`
  while (i < bytes.size()) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n > 0) {
      i += n;
      continue;
    }
    out.append(bytes.data() + copied, i - copied);
    out.append(kReplacement);
    i += maximal_subpart(bytes, i);
    copied = i;
  }
  out.append(bytes.data() + copied, bytes.size() - copied);
  return out;
}

}  // namespace

std::size_t first_invalid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Eight ASCII bytes at a time: most text is ASCII throughout.
    if (bytes.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::string utf8_lossy(std::string_view bytes) {
  const std::size_t i = first_invalid_utf8(bytes);
  if (i == std::string_view::npos) return std::string(bytes);
  return lossy_from(bytes, i);
}

std::string utf8_lossy(std::string&& bytes) {
  const std::size_t i = first_invalid_utf8(bytes);
  if (i == std::string_view::npos) return std::move(bytes);
  return lossy_from(bytes, i);
}

}  // namespace korvalin
