#pragma once
// The coding sessions seen lately, by the session id a coding CLI sends with each call
// (x-claude-code-session-id, or Codex's session-id): what each asked for and what it cost. The id
// is client text, so it is clipped to printable ASCII and a bounded length before it is kept,
// and only the most recently active sessions are held, so that no client can grow the table.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/pricing.h"

namespace korvalin::metrics {

struct SessionEntry {
  std::string id;  // clipped
  std::uint64_t requests = 0;
  std::uint64_t local_requests = 0;  // answered by the local model
  TokenCounts tokens;
  double estimated_cost = 0;       // of the remote calls, at the configured prices
  bool cost_unpriced = false;      // some remote call named a model without a price
  std::int64_t last_unix_ms = 0;   // the last request's end
};

// One request's part in its session.
struct SessionUse {
  bool local = false;
  TokenCounts tokens;
  double estimated_cost = 0;
  bool unpriced = false;
};

class SessionTable {
 public:
  static constexpr std::size_t kMaxSessions = 50;
  static constexpr std::size_t kMaxIdBytes = 128;

  // The id as it is kept: its first kMaxIdBytes bytes, each outside printable ASCII as '?'.
  static std::string clip_id(std::string_view raw);

  // Adds the request to its session (an empty id to none), which becomes the most recent; the
  // least recently active session is dropped once kMaxSessions are held.
  void add(std::string_view raw_id, const SessionUse& use, std::int64_t now_unix_ms);

  // Adds another worker's table: a session in both is one entry with both's counts and the later
  // activity; then the kMaxSessions most recently active are kept, most recent first.
  void merge(const SessionTable& other);

  // Most recently active first.
  const std::vector<SessionEntry>& newest_first() const { return entries_; }

 private:
  std::vector<SessionEntry> entries_;
};

}  // namespace korvalin::metrics
