/*
 * Folds finished requests into PageCounts: all-time and today's totals by route with estimated
 * costs, a ring of per-minute counts, failures, fallbacks, guard rule counts and sessions. Days
 * and minutes come from the caller's numbers and timestamps, so today's totals and a minute slot
 * are replaced whenever a different day or minute arrives. merge combines workers, and last_hour
 * reads the ring in time order.
 */
#include "metrics/page_counts.h"

namespace korvalin::metrics {

namespace {

constexpr std::int64_t kMinuteMs = 60'000;

// Counts one request; reasoning tokens have no place in TokenCounts and are not summed.
void add(RouteTotals& totals, const TokenCounts& tokens) {
  totals.requests += 1;
  totals.tokens.input += tokens.input;
  totals.tokens.output += tokens.output;
  totals.tokens.cache_read += tokens.cache_read;
  totals.tokens.cache_write += tokens.cache_write;
}

void add(RouteTotals& totals, const RouteTotals& other) {
  totals.requests += other.requests;
  totals.tokens.input += other.tokens.input;
  totals.tokens.output += other.tokens.output;
  totals.tokens.cache_read += other.tokens.cache_read;
  totals.tokens.cache_write += other.tokens.cache_write;
}

void add(PeriodTotals& totals, const PeriodTotals& other) {
  add(totals.local, other.local);
  add(totals.remote, other.remote);
  totals.remote_cost += other.remote_cost;
  totals.kept_local_cost += other.kept_local_cost;
  totals.unpriced_requests += other.unpriced_requests;
}

// Times before the epoch clamp to minute 0, so the slot index below is never negative; 125000 ms
// is minute 2.
std::int64_t minute_of(std::int64_t unix_ms) { return unix_ms >= 0 ? unix_ms / kMinuteMs : 0; }

}  // namespace

void PageCounts::count(const RequestRecord& r, std::string_view session, const std::vector<PriceConfig>& pricing,
                       std::int64_t end_unix_ms, std::int64_t day) {
  // Any other day number, earlier or later, clears today's totals.
  if (day != today_number) {
    today = PeriodTotals{};
    today_number = day;
  }
  const bool local = r.route == Route::Local;
  const TokenCounts tokens{r.input_tokens.value_or(0), r.output_tokens.value_or(0), r.cache_read_tokens.value_or(0),
                           r.cache_write_tokens.value_or(0)};
  // A request without tokens needs no price: its cost stays 0 and it is not counted as unpriced.
  const bool has_tokens = tokens.input + tokens.output + tokens.cache_read + tokens.cache_write > 0;

  double cost = 0;
  bool unpriced = false;
  if (has_tokens) {
    if (const PriceConfig* price = find_price(pricing, r.model_name)) {
      cost = estimated_cost(*price, tokens, input_count_of(api::endpoint_info(r.endpoint).dialect));
    } else {
      unpriced = true;
    }
  }

  // Both periods get the same counts. A local answer's cost goes to kept_local_cost, a remote
  // one's to remote_cost.
  for (PeriodTotals* period : {&all_time, &today}) {
    add(local ? period->local : period->remote, tokens);
    (local ? period->kept_local_cost : period->remote_cost) += cost;
    if (unpriced) ++period->unpriced_requests;
  }

  const std::int64_t minute = minute_of(end_unix_ms);
  // Minute 125 lands in slot 5. If that slot still holds minute 65 from an hour before, or any
  // other minute, it is reset before counting.
  MinuteTotals& slot = minutes[static_cast<std::size_t>(minute % static_cast<std::int64_t>(kMinutes))];
  if (slot.minute != minute) slot = MinuteTotals{minute};
  ++(local ? slot.local_requests : slot.remote_requests);
  slot.tokens += tokens.input + tokens.output;

  if (r.failure) ++failures[static_cast<std::size_t>(*r.failure)];
  if (r.fell_back) ++fallbacks;
  for (std::string_view rule : r.guard_rules) {
    auto it = guard_rules.find(rule);
    if (it == guard_rules.end()) it = guard_rules.emplace(std::string(rule), 0).first;
    ++it->second;
  }
  // Only remote cost and remote unpriced status are passed to the session.
  sessions.add(session, SessionUse{local, tokens, local ? 0 : cost, !local && unpriced}, end_unix_ms);
}

void PageCounts::merge(const PageCounts& o) {
  add(all_time, o.all_time);
  // A later day replaces today's totals, an equal day adds, and an earlier one is dropped.
  if (o.today_number > today_number) {
    today = o.today;
    today_number = o.today_number;
  } else if (o.today_number == today_number) {
    add(today, o.today);
  }
  for (std::size_t i = 0; i < kMinutes; ++i) {
    MinuteTotals& slot = minutes[i];
    const MinuteTotals& theirs = o.minutes[i];
    if (theirs.minute > slot.minute) {
      slot = theirs;
    } else if (theirs.minute == slot.minute && slot.minute >= 0) {
      slot.local_requests += theirs.local_requests;
      slot.remote_requests += theirs.remote_requests;
      slot.tokens += theirs.tokens;
    }
  }
  for (std::size_t k = 0; k < failures.size(); ++k) failures[k] += o.failures[k];
  fallbacks += o.fallbacks;
  for (const auto& [rule, n] : o.guard_rules) {
    auto it = guard_rules.find(rule);
    if (it == guard_rules.end()) it = guard_rules.emplace(rule, 0).first;
    it->second += n;
  }
  sessions.merge(o.sessions);
}

std::vector<MinuteTotals> PageCounts::last_hour(std::int64_t now_unix_ms) const {
  std::vector<MinuteTotals> out;
  out.reserve(kMinutes);
  const std::int64_t now = minute_of(now_unix_ms);
  // Minute m can be negative when now is under 59, so the index adds kMinutes before the second
  // modulo: m = -3 gives (-3 + 60) % 60 = 57. A slot holding any other minute is returned as an
  // empty entry for m.
  for (std::int64_t m = now - static_cast<std::int64_t>(kMinutes) + 1; m <= now; ++m) {
    const MinuteTotals& slot = minutes[static_cast<std::size_t>((m % static_cast<std::int64_t>(kMinutes) +
                                                                  static_cast<std::int64_t>(kMinutes)) %
                                                                 static_cast<std::int64_t>(kMinutes))];
    out.push_back(slot.minute == m ? slot : MinuteTotals{m});
  }
  return out;
}

}  // namespace korvalin::metrics
