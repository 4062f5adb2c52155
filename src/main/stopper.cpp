/*
 * Drives the stop: watch reads one byte from the signal pipe on a worker's loop, begin asks every
 * listener to stop, and the last listener to finish or the grace timer, whichever comes first,
 * stops every runtime through the shared Live.
 */
#include "main/stopper.h"

#include <boost/asio/buffer.hpp>

#include "log/log.h"
#include "main/stop_signals.h"

namespace korvalin {

namespace net = boost::asio;
using boost::system::error_code;

void Stopper::Live::stop_all() const {
  // Listener callbacks hold their own copy of Live; once the destructor clears alive, they stop
  // nothing.
  if (!alive.load()) return;
  for (net::io_context* io : runtimes) io->stop();
}

Stopper::Stopper(net::io_context& io, std::vector<Worker> workers, std::chrono::seconds grace)
    : live_(std::make_shared<Live>()), workers_(std::move(workers)), pipe_(io), timer_(io), grace_(grace) {
  for (const Worker& w : workers_) live_->runtimes.push_back(w.io);
}

Stopper::~Stopper() { live_->alive.store(false); }

void Stopper::watch(int signal_pipe) {
  pipe_.assign(signal_pipe);
  // One read only: if it fails or brings no byte, no stop begins, and a second signal is handled
  // by the process ending itself.
  pipe_.async_read_some(net::buffer(signal_), [this](error_code ec, std::size_t n) {
    if (!ec && n == 1) begin(signal_[0]);
  });
}

std::size_t Stopper::requests_in_flight() const {
  std::size_t n = 0;
  for (const Worker& w : workers_) n += w.listener->requests_in_flight();
  return n;
}

void Stopper::begin(int signal_number) {
  requested_ = true;
  log::info(log::kServer, "Shutting down on {}: waiting up to {} s for {} requests in flight",
            stop_signal_name(signal_number), grace_.count(), requests_in_flight());
  // Every connection of every worker closed: nothing is left to wait for. Called on any thread,
  // possibly while the runtimes are being torn down, hence the flag that is cleared first.
  live_->listeners_open.store(workers_.size());
  for (const Worker& w : workers_) {
    w.listener->stop([live = live_] {
      if (live->listeners_open.fetch_sub(1) == 1) live->stop_all();
    });
  }
  // With no grace period the runtimes stop right away, cutting off requests in flight.
  if (grace_.count() == 0) return live_->stop_all();
  timer_.expires_after(grace_);
  timer_.async_wait([this](error_code ec) {
    // A wait that ended with an error did not run out the grace period, so nothing is logged or
    // stopped.
    if (ec) return;
    log::warn(log::kServer, "Shutdown grace period over: {} requests cut off", requests_in_flight());
    live_->stop_all();
  });
}

}  // namespace korvalin
