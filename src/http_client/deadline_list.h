#pragma once
// The total time limit of every call in flight, kept by one timer. A client gives all its calls
// the same limit, so their deadlines come in the order the calls started: the calls wait in a
// list in that order, and the timer is set for the first. A call that ends leaves the list and
// touches no timer; a wait that finds its call gone waits again for the one now first. So a
// call costs a list node, not a timer armed and cancelled. Touched only on the client's worker.

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <list>
#include <memory>

#include "http_client/connection.h"

namespace korvalin::http_client {

// A call whose time is up.
class Expiring {
 public:
  virtual ~Expiring() = default;
  virtual void on_deadline() = 0;
};

class DeadlineList : public std::enable_shared_from_this<DeadlineList> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    Clock::time_point deadline;
    std::shared_ptr<Expiring> call;  // held until it leaves, as a pending timer would hold it
  };
  using Position = std::list<Entry>::iterator;

  explicit DeadlineList(const ClientExecutor& executor) : timer_(executor) {}

  // Deadlines must come in order, none earlier than the last one added.
  Position add(Clock::time_point deadline, std::shared_ptr<Expiring> call);
  void remove(Position position);
  // Lets go of every call (the runtime has stopped).
  void clear();
  std::size_t size() const { return entries_.size(); }

 private:
  void wait();
  void on_timer();

  std::list<Entry> entries_;
  boost::asio::steady_timer timer_;
  bool waiting_ = false;
};

}  // namespace korvalin::http_client
