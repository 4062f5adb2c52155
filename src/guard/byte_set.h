#pragma once
// A set of bytes written the way a regular expression's class is ("A-Za-z0-9_-"), for the
// checks around a match that Vectorscan cannot make: what may stand before a token and what must
// not follow it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvalin::guard {

class ByteSet {
 public:
  constexpr ByteSet() = default;
  // `members` lists bytes and ranges a-b; a '-' first or last stands for itself.
  explicit constexpr ByteSet(std::string_view members) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 2 < members.size() && members[i + 1] == '-') {
        for (unsigned c = static_cast<unsigned char>(members[i]); c <= static_cast<unsigned char>(members[i + 2]); ++c) {
          add(static_cast<unsigned char>(c));
        }
        i += 2;
      } else {
        add(static_cast<unsigned char>(members[i]));
      }
    }
  }

  constexpr bool empty() const {
    for (auto w : bits_) {
      if (w != 0) return false;
    }
    return true;
  }
  constexpr bool has(char c) const {
    const auto b = static_cast<unsigned char>(c);
    return (bits_[b / 64] >> (b % 64)) & 1u;
  }
  // Every byte not in this set.
  constexpr ByteSet complement() const {
    ByteSet out;
    for (std::size_t i = 0; i < bits_.size(); ++i) out.bits_[i] = ~bits_[i];
    return out;
  }

 private:
  constexpr void add(unsigned char b) { bits_[b / 64] |= std::uint64_t{1} << (b % 64); }

  std::array<std::uint64_t, 4> bits_{};
};

}  // namespace korvalin::guard
