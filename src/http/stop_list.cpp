#include "http/stop_list.h"

#include <utility>
#include <vector>

namespace korvalin::http {

Drain::Membership& Drain::Membership::operator=(Membership&& other) noexcept {
  if (this != &other) {
    leave();
    drain_ = std::move(other.drain_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Drain::Membership::leave() {
  if (auto drain = std::exchange(drain_, nullptr)) drain->leave(id_);
}

std::optional<Drain::Membership> Drain::join(std::function<void()> on_stop) {
  std::lock_guard lock(mutex_);
  if (stopping_) return std::nullopt;
  const std::uint64_t id = ++next_id_;
  members_.emplace(id, std::move(on_stop));
  return Membership(shared_from_this(), id);
}

void Drain::leave(std::uint64_t id) {
  std::function<void()> done;
  {
    std::lock_guard lock(mutex_);
    if (members_.erase(id) == 0 || !stopping_ || !members_.empty()) return;
    done = std::move(done_);
  }
  if (done) done();
}

void Drain::stop(std::function<void()> done) {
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

bool Drain::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::size_t Drain::connections() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

std::size_t Drain::requests() const { return requests_.load(std::memory_order_relaxed); }

}  // namespace korvalin::http
