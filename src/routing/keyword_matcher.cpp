#include "routing/keyword_matcher.h"

#include <algorithm>
#include <deque>

#include "util/ascii.h"

namespace korvalin::routing {

KeywordMatcher::KeywordMatcher(std::span<const std::string_view> keywords) {
  // Columns: one per distinct byte used by a keyword, column 0 for every other byte.
  std::uint32_t columns = 1;
  for (std::string_view k : keywords) {
    for (char ch : k) {
      auto c = static_cast<unsigned char>(ch);
      if (exact_[c] == 0) exact_[c] = static_cast<std::uint8_t>(columns++);
    }
  }
  for (unsigned b = 0; b < 256; ++b) folded_[b] = exact_[static_cast<unsigned char>(ascii::lower(static_cast<char>(b)))];

  // The trie, with states as plain numbers first; 0 is the root, kNone marks a missing edge.
  std::vector<std::vector<std::uint32_t>> go(1, std::vector<std::uint32_t>(columns, kNone));
  std::vector<std::uint32_t> best(1, kNone);
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    if (keywords[i].empty()) continue;
    std::uint32_t s = 0;
    for (char ch : keywords[i]) {
      std::uint8_t col = exact_[static_cast<unsigned char>(ch)];
      if (go[s][col] == kNone) {
        go[s][col] = static_cast<std::uint32_t>(go.size());
        go.emplace_back(columns, kNone);
        best.push_back(kNone);
      }
      s = go[s][col];
    }
    best[s] = std::min(best[s], static_cast<std::uint32_t>(i));
  }

  // Breadth-first: fill missing edges through the failure links and let every state inherit
  // the keywords that end in its longest proper suffix state.
  std::vector<std::uint32_t> fail(go.size(), 0);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t c = 0; c < columns; ++c) {
    if (go[0][c] == kNone) {
      go[0][c] = 0;
    } else {
      queue.push_back(go[0][c]);
    }
  }
  while (!queue.empty()) {
    std::uint32_t s = queue.front();
    queue.pop_front();
    best[s] = std::min(best[s], best[fail[s]]);
    for (std::uint32_t c = 0; c < columns; ++c) {
      std::uint32_t t = go[s][c];
      if (t == kNone) {
        go[s][c] = go[fail[s]][c];
      } else {
        fail[t] = go[fail[s]][c];
        queue.push_back(t);
      }
    }
  }

  for (std::string_view k : keywords) overlap_ = std::max(overlap_, k.empty() ? 0 : k.size() - 1);
  // States where a keyword ends take the last rows, so that the walk tells them by one
  // comparison; the root stays at row 0.
  std::vector<std::uint32_t> slot(go.size());
  std::uint32_t used = 0;
  for (std::size_t s = 0; s < go.size(); ++s) {
    if (best[s] == kNone) slot[s] = used++;
  }
  row_size_ = columns + 1;
  first_hit_row_ = used * row_size_;
  for (std::size_t s = 0; s < go.size(); ++s) {
    if (best[s] != kNone) slot[s] = used++;
  }
  table_.resize(go.size() * row_size_);
  for (std::size_t s = 0; s < go.size(); ++s) {
    std::uint32_t* row = &table_[slot[s] * row_size_];
    row[0] = best[s];
    for (std::uint32_t c = 0; c < columns; ++c) row[1 + c] = slot[go[s][c]] * row_size_;
  }
}

std::size_t KeywordMatcher::first_match(std::string_view text, bool fold_ascii_case) const {
  const std::uint8_t* columns = fold_ascii_case ? folded_.data() : exact_.data();
  const std::uint32_t* table = table_.data();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::uint32_t found = kNone;

  // Each step waits for the previous transition, so one walk runs at the latency of a load per
  // byte. Long texts are cut into kLanes stretches walked side by side instead; each walk starts
  // fresh at its stretch and runs on into the next by the longest keyword less one byte, so
  // every occurrence lies wholly inside the walk of the stretch where it starts.
  constexpr std::size_t kLanes = 4;
  const std::size_t lanes = n >= 64 * kLanes ? kLanes : 1;
  const std::size_t stretch = n / lanes;
  std::size_t pos[kLanes] = {};
  std::size_t end[kLanes] = {};
  std::uint32_t row[kLanes] = {};
  for (std::size_t k = 0; k < lanes; ++k) {
    pos[k] = k * stretch;
    end[k] = k + 1 == lanes ? n : std::min(n, (k + 1) * stretch + overlap_);
  }
  if (lanes == kLanes) {
    std::size_t together = end[0] - pos[0];
    for (std::size_t k = 1; k < kLanes; ++k) together = std::min(together, end[k] - pos[k]);
    for (std::size_t i = 0; i < together; ++i) {
      for (std::size_t k = 0; k < kLanes; ++k) {
        row[k] = table[row[k] + 1 + columns[bytes[pos[k] + i]]];
        if (row[k] >= first_hit_row_) [[unlikely]] found = std::min(found, table[row[k]]);
      }
    }
    for (std::size_t k = 0; k < kLanes; ++k) pos[k] += together;
  }
  for (std::size_t k = 0; k < lanes; ++k) {
    for (std::uint32_t r = row[k]; pos[k] < end[k]; ++pos[k]) {
      r = table[r + 1 + columns[bytes[pos[k]]]];
      if (r >= first_hit_row_) [[unlikely]] found = std::min(found, table[r]);
    }
  }
  return found == kNone ? npos : found;
}

}  // namespace korvalin::routing
