/*
 * Keeps call deadlines in the order they were added, under one timer: add arms it only when no
 * wait is pending, and each firing handles every due entry from the front and then rearms for the
 * next.
 */
#include "http_client/deadline_list.h"

#include <utility>

namespace korvalin::http_client {

DeadlineList::Position DeadlineList::add(Clock::time_point deadline, std::shared_ptr<Expiring> call) {
  entries_.push_back(Entry{deadline, std::move(call)});
  if (!waiting_) wait();
  return std::prev(entries_.end());
}

void DeadlineList::remove(Position position) { entries_.erase(position); }

void DeadlineList::clear() {
  entries_.clear();
  timer_.cancel();
}

void DeadlineList::wait() {
  waiting_ = true;
  // Set for the front entry, which has the earliest deadline because entries are added in order.
  timer_.expires_at(entries_.front().deadline);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->waiting_ = false;
    if (!ec) self->on_timer();
  });
}

void DeadlineList::on_timer() {
  const Clock::time_point now = Clock::now();
  while (!entries_.empty() && entries_.front().deadline <= now) {
    // The call removes itself as it fails; hold it meanwhile.
    std::shared_ptr<Expiring> call = entries_.front().call;
    call->on_deadline();
    // Popped here only if on_deadline left the entry in place, so a call that removed itself is
    // not popped twice.
    if (!entries_.empty() && entries_.front().call == call) entries_.pop_front();
  }
  if (!entries_.empty()) wait();
}

}  // namespace korvalin::http_client
