#include "http_client/multi_driver.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "http_client/transfer.h"

namespace korvalin::http_client {

namespace asio = boost::asio;

// One socket libcurl asked us to watch. We watch our own duplicate `fd` of libcurl's `socket`:
// it is ours to deregister and close, whatever libcurl does with its descriptor meanwhile.
struct MultiDriver::Watch {
  Watch(asio::io_context& io, curl_socket_t s, int own_fd) : descriptor(io), socket(s), fd(own_fd) {}

  asio::posix::stream_descriptor descriptor;
  curl_socket_t socket;
  int fd;
  int action = 0;          // CURL_POLL_IN / OUT / INOUT as last requested
  bool reading = false;    // a read wait is pending
  bool writing = false;    // a write wait is pending
  bool kicked = false;     // a readiness found by poll() is queued
  bool gone = false;
};

Result<std::shared_ptr<MultiDriver>, std::string> MultiDriver::create(asio::io_context& io) {
  auto driver = std::make_shared<MultiDriver>(io);
  if (!driver->multi_) return Err{std::string("failed to initialise the libcurl multi handle")};
  CURLM* m = driver->multi_;
  MultiDriver* self = driver.get();
  if (curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &MultiDriver::on_socket) != CURLM_OK ||
      curl_multi_setopt(m, CURLMOPT_SOCKETDATA, self) != CURLM_OK ||
      curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &MultiDriver::on_timer) != CURLM_OK ||
      curl_multi_setopt(m, CURLMOPT_TIMERDATA, self) != CURLM_OK) {
    return Err{std::string("failed to configure the libcurl multi handle")};
  }
  return driver;
}

MultiDriver::MultiDriver(asio::io_context& io)
    : io_(io), strand_(asio::make_strand(io)), timer_(io), multi_(curl_multi_init()) {}

MultiDriver::~MultiDriver() {
  // Nobody else holds the driver any more, so nothing runs on the strand concurrently.
  closing_ = true;
  for (auto& [easy, transfer] : transfers_) curl_multi_remove_handle(multi_, easy);
  transfers_.clear();
  for (auto& [socket, watch] : watches_) retire(*watch);
  watches_.clear();
  if (multi_) curl_multi_cleanup(multi_);
}

void MultiDriver::start(std::shared_ptr<Transfer> transfer) {
  asio::post(strand_, [self = shared_from_this(), transfer = std::move(transfer)] {
    const CURLMcode rc = curl_multi_add_handle(self->multi_, transfer->easy());
    if (rc != CURLM_OK) {
      transfer->fail_to_start(rc);
      return;
    }
    self->transfers_.emplace(transfer->easy(), transfer);
  });
}

void MultiDriver::resume(std::weak_ptr<Transfer> weak) {
  asio::post(strand_, [self = shared_from_this(), weak = std::move(weak)] {
    auto transfer = weak.lock();
    if (!transfer || !self->transfers_.contains(transfer->easy())) return;
    // Unpausing may deliver the held-back chunk at once, through the write callback.
    curl_easy_pause(transfer->easy(), CURLPAUSE_CONT);
    self->drain_messages();
  });
}

void MultiDriver::cancel(std::weak_ptr<Transfer> weak) {
  asio::post(strand_, [self = shared_from_this(), weak = std::move(weak)] {
    auto transfer = weak.lock();
    if (!transfer) return;
    auto it = self->transfers_.find(transfer->easy());
    if (it == self->transfers_.end()) return;
    self->transfers_.erase(it);
    // Removing an unfinished transfer closes its connection; no libcurl callback of it runs
    // after this.
    curl_multi_remove_handle(self->multi_, transfer->easy());
    transfer->cancelled();
  });
}

int MultiDriver::on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketp) {
  auto* driver = static_cast<MultiDriver*>(self);
  if (what == CURL_POLL_REMOVE) {
    driver->forget_socket(socket);
    return 0;
  }
  if (driver->closing_) return 0;
  return driver->watch_socket(easy, socket, what, static_cast<Watch*>(socketp));
}

int MultiDriver::watch_socket(CURL* easy, curl_socket_t socket, int what, Watch* known) {
  auto it = watches_.find(socket);
  if (!known && it != watches_.end()) {
    // libcurl closed this descriptor without telling us and reuses the number: drop the old one.
    retire(*it->second);
    watches_.erase(it);
    it = watches_.end();
  }
  if (it == watches_.end()) {
    const int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      // Out of descriptors. Refusing here (returning -1) leaves libcurl's multi handle in a
      // state it later crashes on, so the transfer is ended by us instead.
      abandon(easy, std::strerror(errno));
      return 0;
    }
    auto watch = std::make_shared<Watch>(io_, socket, fd);
    boost::system::error_code ec;
    watch->descriptor.assign(fd, ec);
    if (ec) {
      ::close(fd);
      abandon(easy, ec.message());
      return 0;
    }
    it = watches_.emplace(socket, std::move(watch)).first;
    curl_multi_assign(multi_, socket, it->second.get());
  }
  it->second->action = what;
  arm(it->second);
  return 0;
}

void MultiDriver::abandon(CURL* easy, std::string reason) {
  auto it = transfers_.find(easy);
  if (it == transfers_.end()) return;
  // Removing the handle is not allowed inside libcurl's callback: it happens on the strand next.
  asio::post(strand_, [self = shared_from_this(), weak = std::weak_ptr<Transfer>(it->second),
                       reason = std::move(reason)] {
    auto transfer = weak.lock();
    if (!transfer) return;
    auto found = self->transfers_.find(transfer->easy());
    if (found == self->transfers_.end() || found->second != transfer) return;
    self->transfers_.erase(found);
    curl_multi_remove_handle(self->multi_, transfer->easy());
    transfer->complete(CURLE_COULDNT_CONNECT, "cannot watch the connection: " + reason);
  });
}

void MultiDriver::forget_socket(curl_socket_t socket) {
  auto it = watches_.find(socket);
  if (it == watches_.end()) return;
  retire(*it->second);
  watches_.erase(it);
}

void MultiDriver::retire(Watch& watch) {
  if (watch.gone) return;
  watch.gone = true;
  // release() cancels the pending waits and deregisters our duplicate; then we close it.
  const int fd = watch.descriptor.release();
  ::close(fd >= 0 ? fd : watch.fd);
}

// Waits for what libcurl asked for. The reactor reports edges only, and libcurl may leave data
// unread. From Boost 1.81 on, starting a wait on a descriptor with no wait pending re-registers it
// (EPOLL_CTL_MOD), and the kernel then reports a readiness that already holds: the wait itself is
// level-based. Older versions wait for the next edge, so the socket is also polled once without
// waiting.
void MultiDriver::arm(const std::shared_ptr<Watch>& watch) {
  if (watch->gone) return;
  using wait = asio::posix::descriptor_base;
  if ((watch->action & CURL_POLL_IN) && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(
        wait::wait_read,
        asio::bind_executor(strand_, [self = shared_from_this(), watch](boost::system::error_code ec) {
          watch->reading = false;
          if (ec == asio::error::operation_aborted) return;
          self->on_ready(watch, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
        }));
  }
  if ((watch->action & CURL_POLL_OUT) && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(
        wait::wait_write,
        asio::bind_executor(strand_, [self = shared_from_this(), watch](boost::system::error_code ec) {
          watch->writing = false;
          if (ec == asio::error::operation_aborted) return;
          self->on_ready(watch, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
        }));
  }
#if !KORVALIN_LEVEL_BASED_WAITS
  kick_if_ready(watch);
#endif
}

#if !KORVALIN_LEVEL_BASED_WAITS
void MultiDriver::kick_if_ready(const std::shared_ptr<Watch>& watch) {
  if (watch->kicked) return;
  pollfd p{watch->fd, 0, 0};
  if (watch->action & CURL_POLL_IN) p.events |= POLLIN;
  if (watch->action & CURL_POLL_OUT) p.events |= POLLOUT;
  if (p.events == 0 || ::poll(&p, 1, 0) <= 0) return;
  int events = 0;
  if (p.revents & (POLLIN | POLLHUP)) events |= CURL_CSELECT_IN;
  if (p.revents & POLLOUT) events |= CURL_CSELECT_OUT;
  if (p.revents & (POLLERR | POLLNVAL)) events |= CURL_CSELECT_ERR;
  if (events == 0) return;
  watch->kicked = true;
  asio::post(strand_, [self = shared_from_this(), watch, events] {
    watch->kicked = false;
    self->on_ready(watch, events);
  });
}
#endif

void MultiDriver::on_ready(const std::shared_ptr<Watch>& watch, int events) {
  if (watch->gone) return;
  int running = 0;
  curl_multi_socket_action(multi_, watch->socket, events, &running);
  drain_messages();
  arm(watch);
}

int MultiDriver::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* driver = static_cast<MultiDriver*>(self);
  if (!driver->closing_) driver->schedule_timeout(timeout_ms);
  return 0;
}

// Calling libcurl early is harmless, late is not. A zero wait runs as a posted handler (libcurl may
// not be re-entered from its own callback); a later deadline keeps a pending timer that fires no
// later, which spares re-arming the reactor's timer for every transfer.
void MultiDriver::schedule_timeout(long timeout_ms) {
  if (timeout_ms < 0) {
    wanted_.reset();
    armed_.reset();
    ++timer_generation_;
    timer_.cancel();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (timeout_ms == 0) {
    wanted_ = now;
    if (timeout_posted_) return;
    timeout_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      self->timeout_posted_ = false;
      self->on_timeout();
    });
    return;
  }
  const auto deadline = now + std::chrono::milliseconds(timeout_ms);
  wanted_ = deadline;
  if (armed_ && *armed_ <= deadline) return;
  arm_timer(deadline);
}

void MultiDriver::arm_timer(std::chrono::steady_clock::time_point when) {
  armed_ = when;
  const std::uint64_t generation = ++timer_generation_;
  timer_.expires_at(when);
  timer_.async_wait(asio::bind_executor(
      strand_, [self = shared_from_this(), generation](boost::system::error_code ec) {
        // A superseded wait that completed before it could be cancelled: a newer one is pending.
        if (ec == asio::error::operation_aborted || generation != self->timer_generation_) return;
        self->armed_.reset();
        self->on_timeout();
      }));
}

void MultiDriver::on_timeout() {
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  drain_messages();
  // A timer kept for an earlier deadline fired before libcurl's own, which libcurl will not name
  // again: wait on for it.
  if (!armed_ && !timeout_posted_ && wanted_ && *wanted_ > std::chrono::steady_clock::now()) {
    arm_timer(*wanted_);
  }
}

void MultiDriver::drain_messages() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;  // the message dies with the handle's removal
    auto it = transfers_.find(easy);
    curl_multi_remove_handle(multi_, easy);
    if (it == transfers_.end()) continue;
    std::shared_ptr<Transfer> transfer = std::move(it->second);
    transfers_.erase(it);
    transfer->complete(code);
  }
}

}  // namespace korvalin::http_client
