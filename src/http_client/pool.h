#pragma once
// The keep-alive pool of upstream connections, keyed by where a connection leads (scheme, host
// and port, and the proxy it goes through), with at most a set number idle per key: a burst of
// calls opens as many connections as it needs, and those past the number are closed as they
// come back. An idle connection is closed after the idle time-out
// by its own timer, and as soon as the server closes it (see Connection). The timer is armed once
// per idle spell at most: a connection taken and returned within the time-out leaves the pending
// wait in place, which re-arms itself for the rest of the spell when it fires. Touched only on the
// client's worker, except counts().

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "http_client/client.h"
#include "http_client/connection.h"

namespace korvalin::http_client {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(const ClientExecutor& executor, std::chrono::steady_clock::duration idle_timeout,
       std::size_t max_idle_per_key);

  // A new connection, counted as busy.
  std::shared_ptr<Connection> create(std::string key);
  // The most recently idled connection for `key`, now busy; null when there is none.
  std::shared_ptr<Connection> acquire(const std::string& key);
  // A busy connection whose response ended cleanly goes back to idle, or is closed when its key
  // has as many idle already as are kept.
  void release(const std::shared_ptr<Connection>& connection);
  // Closes a connection, busy or idle.
  void close(const std::shared_ptr<Connection>& connection);
  void close_all();
  // Closes every connection still open, busy ones included, which lets go of the calls they
  // carry. For the end of the process, once the runtime has stopped.
  void shut_down();

  ConnectionCounts counts() const { return {idle_count_.load(), busy_count_.load()}; }

 private:
  void arm_idle_timer(const std::shared_ptr<Connection>& connection,
                      std::chrono::steady_clock::time_point when);
  void on_idle_timer(const std::shared_ptr<Connection>& connection);
  void forget_idle(const std::shared_ptr<Connection>& connection);

  ClientExecutor executor_;
  const std::chrono::steady_clock::duration idle_timeout_;
  const std::size_t max_idle_per_key_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
  // Every connection made and maybe still open, for shut_down(); expired entries are swept out
  // as new ones come, so the list stays within a small multiple of the open connections.
  std::vector<std::weak_ptr<Connection>> made_;
  std::atomic<std::size_t> idle_count_{0};
  std::atomic<std::size_t> busy_count_{0};
};

}  // namespace korvalin::http_client
