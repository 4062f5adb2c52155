#pragma once
// Finds, in one pass over a text, the earliest keyword of an ordered list that occurs anywhere in
// it as a contiguous run of bytes. The answer is the same as testing the keywords one by one in
// list order with a substring search and stopping at the first hit, but the text is read once
// (an Aho-Corasick automaton flattened into a transition table) instead of once per keyword.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvalin::routing {

class KeywordMatcher {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Meant for small fixed tables: at most 255 distinct keyword bytes and a few thousand keyword
  // bytes in all. Empty keywords are ignored (they would match every text).
  explicit KeywordMatcher(std::span<const std::string_view> keywords);

  // The smallest index of a keyword found in `text`, or npos. With `fold_ascii_case`, the text
  // is read as if its ASCII capitals were lower-case, without copying it.
  std::size_t first_match(std::string_view text, bool fold_ascii_case) const;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  std::array<std::uint8_t, 256> exact_{};   // byte -> column of the transition table
  std::array<std::uint8_t, 256> folded_{};  // the same with A-Z read as a-z
  std::uint32_t row_size_ = 0;
  std::size_t overlap_ = 0;                 // the longest keyword's length less one
  std::uint32_t first_hit_row_ = 0;         // rows from here on are states where a keyword ends
  // One row per state, addressed by its offset: table_[row] is the smallest index of a keyword
  // that ends in that state (kNone if none does), table_[row + 1 + column] the offset of the
  // next state's row. Keeping states as offsets spares the hot loop a multiplication.
  std::vector<std::uint32_t> table_;
};

}  // namespace korvalin::routing
