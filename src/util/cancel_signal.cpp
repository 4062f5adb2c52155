/*
 * A one-shot signal: listeners queue until `fire` runs each of them once, and a listener
 * subscribed after that runs at once.
 */
#include "util/cancel_signal.h"

#include <utility>

namespace korvalin {

void CancelSignal::subscribe(std::function<void()> listener) {
  {
    std::lock_guard lock(mutex_);
    if (!fired_) {
      listeners_.push_back(std::move(listener));
      return;
    }
  }
  listener();
}

void CancelSignal::fire() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    // Taking the list out lets the listeners run unlocked, so a listener may subscribe or fire
    // without deadlock.
    listeners.swap(listeners_);
  }
  for (auto& listener : listeners) listener();
}

bool CancelSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

}  // namespace korvalin
