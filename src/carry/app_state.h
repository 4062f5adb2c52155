#pragma once
// The state of one worker's handlers: the configuration, the worker's outgoing HTTP client and
// its two counter records (its shard of the process's counts), each behind its own
// reader-writer lock, which only the worker takes on the request path; a read of /stats takes
// every worker's in turn (stats_read.h). What every worker shares (the guard, the metrics
// registry, the ceiling of whole answers) is reached through shared pointers.

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "guard/guard.h"
#include "http_client/client.h"
#include "metrics/metrics.h"
#include "metrics/proxy_stats.h"
#include "plan/client_keys.h"
#include "util/memory_ceiling.h"

namespace korvalin::carry {

// A value behind its own reader-writer lock. Locks are held for one short update or copy,
// never across a network wait.
template <class T>
class Locked {
 public:
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mutex_);
    return f(value_);
  }
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// One worker's counters, as the reads that sum every worker's find them.
struct StatsShard {
  std::shared_ptr<Locked<std::uint64_t>> requests_processed;
  std::shared_ptr<Locked<metrics::ProxyStats>> stats;
  std::shared_ptr<http_client::Client> upstream_client;  // for its connection counts; may be null
  std::shared_ptr<metrics::Metrics> metrics;              // may be null
};

struct AppState {
  Config config;
  // Every call it sends names this instance in via (see via_client.h).
  std::shared_ptr<http_client::Client> upstream_client;
  // This instance's name in via: a request whose via lists it was sent by this very process, so
  // it is a loop. Empty: no loop check (the handler tests).
  std::string via_name;
  std::shared_ptr<Locked<std::uint64_t>> requests_processed;
  std::shared_ptr<Locked<metrics::ProxyStats>> stats;
  // Every worker's shard, this one's included; null where this state's own are all there is
  // (one worker, the handler tests).
  std::shared_ptr<const std::vector<StatsShard>> all_workers;
  // The worker's metrics; null where no metrics are kept (the handler tests).
  std::shared_ptr<metrics::Metrics> metrics;
  // The worker's runtime, for detached background tasks such as the connectivity probe.
  boost::asio::io_context* io = nullptr;
  // The ceiling every whole answer in flight counts against, the client's collected bodies and
  // the streamed bodies read whole alike; null where none is kept (the handler tests).
  std::shared_ptr<MemoryCeiling> whole_answers;
  // The secret guard every body bound for a remote upstream passes; null where none is kept (the
  // handler tests), which sends bodies unscanned.
  std::shared_ptr<const guard::Guard> guard;
  // The keys of server.clients; null without them: no request needs a key.
  std::shared_ptr<const plan::ClientKeys> clients;
};

}  // namespace korvalin::carry
