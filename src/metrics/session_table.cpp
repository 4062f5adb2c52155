/*
 * Keeps the session entries in one vector ordered most recently active first, so the front is the
 * newest and the back is the one to drop; add moves or inserts at the front, and merge restores
 * the order by sorting on last activity.
 */
#include "metrics/session_table.h"

#include <algorithm>

namespace korvalin::metrics {

std::string SessionTable::clip_id(std::string_view raw) {
  std::string out(raw.substr(0, kMaxIdBytes));
  for (char& c : out) {
    // Any byte from 0x80 up fails one test or the other, whichever signedness char has; raw ids
    // that clip to the same text share one entry.
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

void SessionTable::add(std::string_view raw_id, const SessionUse& use, std::int64_t now_unix_ms) {
  if (raw_id.empty()) return;
  std::string id = clip_id(raw_id);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const SessionEntry& e) { return e.id == id; });
  if (it == entries_.end()) {
    // Dropping the back removes the least recently active session, since the vector is kept newest
    // first.
    if (entries_.size() >= kMaxSessions) entries_.pop_back();
    SessionEntry entry;
    entry.id = std::move(id);
    entries_.insert(entries_.begin(), std::move(entry));
  } else {
    // The most recent moves to the front, the others keep their order.
    std::rotate(entries_.begin(), it, it + 1);
  }
  SessionEntry& e = entries_.front();
  e.requests += 1;
  if (use.local) e.local_requests += 1;
  e.tokens.input += use.tokens.input;
  e.tokens.output += use.tokens.output;
  e.tokens.cache_read += use.tokens.cache_read;
  e.tokens.cache_write += use.tokens.cache_write;
  e.estimated_cost += use.estimated_cost;
  e.cost_unpriced = e.cost_unpriced || use.unpriced;
  e.last_unix_ms = now_unix_ms;
}

void SessionTable::merge(const SessionTable& other) {
  for (const SessionEntry& theirs : other.entries_) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const SessionEntry& e) { return e.id == theirs.id; });
    if (it == entries_.end()) {
      // Sessions new to this table go at the end for now; the sort below puts them in place.
      entries_.push_back(theirs);
      continue;
    }
    SessionEntry& e = *it;
    e.requests += theirs.requests;
    e.local_requests += theirs.local_requests;
    e.tokens.input += theirs.tokens.input;
    e.tokens.output += theirs.tokens.output;
    e.tokens.cache_read += theirs.tokens.cache_read;
    e.tokens.cache_write += theirs.tokens.cache_write;
    e.estimated_cost += theirs.estimated_cost;
    e.cost_unpriced = e.cost_unpriced || theirs.cost_unpriced;
    e.last_unix_ms = std::max(e.last_unix_ms, theirs.last_unix_ms);
  }
  // Stable: sessions last active in the same millisecond keep this table's order before the other's.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const SessionEntry& a, const SessionEntry& b) { return a.last_unix_ms > b.last_unix_ms; });
  // Only the newest kMaxSessions of the combined list survive.
  if (entries_.size() > kMaxSessions) entries_.resize(kMaxSessions);
}

}  // namespace korvalin::metrics
