/*
 * Tracks each upstream connection as Busy, Idle or Closed, with atomic counts of the first two:
 * create and acquire make it busy, release idles it onto its key's stack in idle_, and close moves
 * either state to Closed and lowers the matching count. made_ weakly lists every connection
 * created, so shut_down can reach busy ones the idle map does not hold. Idle expiry runs on each
 * connection's own timer, whose handler holds the connection and only a weak reference to the
 * pool.
 */
#include "http_client/pool.h"

#include <algorithm>
#include <utility>

namespace korvalin::http_client {

Pool::Pool(const ClientExecutor& executor, std::chrono::steady_clock::duration idle_timeout,
           std::size_t max_idle_per_key)
    : executor_(executor), idle_timeout_(idle_timeout), max_idle_per_key_(max_idle_per_key) {}

std::shared_ptr<Connection> Pool::create(std::string key) {
  ++busy_count_;
  auto connection = std::make_shared<Connection>(executor_, std::move(key), weak_from_this());
  // busy_count_ already includes the new connection: with 10 busy and 5 idle, expired entries are
  // swept once made_ holds 2*15+64 = 94, spreading the sweep's cost over many creations.
  if (made_.size() >= 2 * (busy_count_ + idle_count_) + 64) {
    std::erase_if(made_, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
  }
  made_.push_back(connection);
  return connection;
}

std::shared_ptr<Connection> Pool::acquire(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  // Taking from the back hands out the most recently idled connection first.
  std::shared_ptr<Connection> connection = std::move(it->second.back());
  it->second.pop_back();
  connection->state = Connection::State::Busy;
  --idle_count_;
  ++busy_count_;
  return connection;
}

void Pool::release(const std::shared_ptr<Connection>& connection) {
  // Only a busy connection is returned, so a repeated release cannot count it twice.
  if (connection->state != Connection::State::Busy) return;
  if (auto it = idle_.find(connection->key()); it != idle_.end() && it->second.size() >= max_idle_per_key_) {
    // close() lowers busy_count_ for this still-busy connection.
    close(connection);
    return;
  }
  connection->set_listener(nullptr);
  connection->state = Connection::State::Idle;
  --busy_count_;
  ++idle_count_;
  connection->idle_since = std::chrono::steady_clock::now();
  idle_[connection->key()].push_back(connection);
  // Reading on the idle connection is what lets a close by the server be seen while it waits.
  connection->read();
  // A wait left from an earlier spell stays: with a 30 s time-out, idled at 0 and again at 20, the
  // wait fires at 30, finds due 50 and re-arms.
  if (!connection->idle_timer_armed) arm_idle_timer(connection, connection->idle_since + idle_timeout_);
}

void Pool::close(const std::shared_ptr<Connection>& connection) {
  switch (connection->state) {
    case Connection::State::Closed:
      return;
    case Connection::State::Idle:
      // Removed from its idle list so the map never holds a closed connection.
      forget_idle(connection);
      --idle_count_;
      break;
    case Connection::State::Busy:
      --busy_count_;
      break;
  }
  connection->close();
}

void Pool::close_all() {
  // The loop works on a local copy, leaving idle_ empty; busy connections are untouched.
  auto idle = std::move(idle_);
  idle_.clear();
  for (auto& [key, list] : idle) {
    for (auto& connection : list) {
      --idle_count_;
      connection->close();
    }
  }
}

void Pool::shut_down() {
  close_all();
  // A busy connection and the call it carries hold each other until the call ends; a call cut
  // off by the stop never ends, so closing its connection is what lets both go.
  for (const auto& weak : std::exchange(made_, {})) {
    if (auto connection = weak.lock()) close(connection);
  }
}

void Pool::forget_idle(const std::shared_ptr<Connection>& connection) {
  auto it = idle_.find(connection->key());
  if (it == idle_.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), connection), list.end());
  if (list.empty()) idle_.erase(it);
}

void Pool::arm_idle_timer(const std::shared_ptr<Connection>& connection,
                          std::chrono::steady_clock::time_point when) {
  // Set before the wait starts so release() does not start a second one.
  connection->idle_timer_armed = true;
  connection->idle_timer.expires_at(when);
  connection->idle_timer.async_wait(
      [weak = weak_from_this(), connection](const boost::system::error_code& ec) {
        // Cleared on every completion, cancellation included, so a later release can arm again.
        connection->idle_timer_armed = false;
        if (ec) return;
        // The weak capture keeps the timer from holding the pool alive; once the pool is gone
        // nothing more happens.
        if (auto pool = weak.lock()) pool->on_idle_timer(connection);
      });
}

void Pool::on_idle_timer(const std::shared_ptr<Connection>& connection) {
  // A connection taken again since arming is ignored here.
  if (connection->state != Connection::State::Idle) return;  // re-armed when it idles again
  const auto due = connection->idle_since + idle_timeout_;
  if (std::chrono::steady_clock::now() >= due) {
    close(connection);
    return;
  }
  // Not yet due means it idled again after the wait was armed: wait out the rest of the new spell.
  arm_idle_timer(connection, due);
}

}  // namespace korvalin::http_client
