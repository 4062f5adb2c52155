#pragma once
// A one-shot "nobody wants the result any more", passed from the side that learns it (the
// transport, when a requester hangs up) to the work done on its behalf (an outgoing call, a body
// being read). It lives next to BodyItem so that the transport and the outgoing client can share
// it while they stay independent of each other.

#include <functional>
#include <mutex>
#include <vector>

namespace korvalin {

class CancelSignal {
 public:
  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Runs `listener` once when the signal fires; at once, on this thread, when it has already
  // fired. A listener must be quick and must not block: it runs on the thread that fires.
  void subscribe(std::function<void()> listener);

  // Runs every listener once, outside the lock. Only the first call does anything.
  void fire();

  bool fired() const;

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace korvalin
