#include "http/stop_list.h"

#include <utility>
#include <vector>

namespace korvalin::http {

StopList::Membership& StopList::Membership::operator=(Membership&& other) noexcept {
  if (this != &other) {
    leave();
    stop_list_ = std::move(other.stop_list_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void StopList::Membership::leave() {
  if (auto stop_list = std::exchange(stop_list_, nullptr)) stop_list->leave(id_);
}

std::optional<StopList::Membership> StopList::join(std::function<void()> on_stop) {
  std::lock_guard lock(mutex_);
  if (stopping_) return std::nullopt;
  const std::uint64_t id = ++next_id_;
  members_.emplace(id, std::move(on_stop));
  return Membership(shared_from_this(), id);
}

void StopList::leave(std::uint64_t id) {
  std::function<void()> done;
  {
    std::lock_guard lock(mutex_);
    if (members_.erase(id) == 0 || !stopping_ || !members_.empty()) return;
    done = std::move(done_);
  }
  if (done) done();
}

void StopList::stop(std::function<void()> done) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    if (!members_.empty()) {
      done_ = std::move(done);
      hooks.reserve(members_.size());
      for (auto& [id, hook] : members_) hooks.push_back(hook);
    }
  }
  // Outside the lock: a hook may lead to its connection leaving on another thread meanwhile.
  for (auto& hook : hooks) hook();
  if (done) done();  // nobody was on the list
}

bool StopList::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::size_t StopList::connections() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

std::size_t StopList::requests() const { return requests_.load(std::memory_order_relaxed); }

}  // namespace korvalin::http
