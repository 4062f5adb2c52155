#pragma once
// What a stop needs from the transport. The listener's connections are on a list while they are
// open, so that a stop can tell each of them to finish what it is doing and close (an idle one
// closes at once); connections count their requests while each answer is produced or streamed. The stop is
// over when the last connection has left the list.

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "http/http_types.h"

namespace korvalin::http {

class StopList : public std::enable_shared_from_this<StopList> {
 public:
  // An open connection's place on the list; dropping it, or leave(), takes the connection off.
  class Membership {
   public:
    Membership() = default;
    Membership(Membership&& other) noexcept { *this = std::move(other); }
    Membership& operator=(Membership&& other) noexcept;
    ~Membership() { leave(); }
    void leave();

   private:
    friend class StopList;
    Membership(std::shared_ptr<StopList> stop_list, std::uint64_t id) : stop_list_(std::move(stop_list)), id_(id) {}
    std::shared_ptr<StopList> stop_list_;
    std::uint64_t id_ = 0;
  };

  static std::shared_ptr<StopList> create() { return std::shared_ptr<StopList>(new StopList()); }

  // Puts a connection on the list. `on_stop` runs once, on the thread that calls stop(), and
  // should only post to the connection's worker. Once the stop has begun nothing is put on the
  // list and the answer is empty: the connection should close at once.
  std::optional<Membership> join(std::function<void()> on_stop);

  // A connection counts each request from its hand-over until its answer is written, or the
  // connection lets go of it.
  void request_began() { requests_.fetch_add(1, std::memory_order_relaxed); }
  void request_ended() { requests_.fetch_sub(1, std::memory_order_relaxed); }

  // Begins the stop: every connection on the list has its on_stop called. `done` runs once, when
  // no connection is left: here when none is, else on the thread whose connection leaves last.
  void stop(std::function<void()> done);

  bool stopping() const;
  std::size_t connections() const;
  std::size_t requests() const;

 private:
  StopList() = default;
  void leave(std::uint64_t id);

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> members_;
  std::function<void()> done_;
  std::atomic<std::size_t> requests_{0};
};

// Puts a session on the list: a stop calls `on_stop` on the session's executor, if the session
// is still there by then. Nothing when a stop is already under way.
template <class Session, class Executor>
std::optional<StopList::Membership> join_session(StopList& stop_list, const Executor& executor,
                                                 std::weak_ptr<Session> session, void (Session::*on_stop)()) {
  return stop_list.join([executor, session = std::move(session), on_stop] {
    boost::asio::post(executor, [session, on_stop] {
      if (auto self = session.lock()) ((*self).*on_stop)();
    });
  });
}

}  // namespace korvalin::http
