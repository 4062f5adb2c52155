#include "metrics/session_table.h"

#include <algorithm>

namespace korvalin::metrics {

std::string SessionTable::clip_id(std::string_view raw) {
  std::string out(raw.substr(0, kMaxIdBytes));
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

void SessionTable::add(std::string_view raw_id, const SessionUse& use, std::int64_t now_unix_ms) {
  if (raw_id.empty()) return;
  std::string id = clip_id(raw_id);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const SessionEntry& e) { return e.id == id; });
  if (it == entries_.end()) {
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

}  // namespace korvalin::metrics
