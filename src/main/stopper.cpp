#include "main/stopper.h"

#include <boost/asio/buffer.hpp>

#include "log/log.h"
#include "main/stop_signals.h"

namespace korvalin {

namespace net = boost::asio;
using boost::system::error_code;

Stopper::Stopper(net::io_context& io, std::shared_ptr<http::Listener> listener, std::chrono::seconds grace)
    : live_(std::make_shared<std::atomic<net::io_context*>>(&io)),
      pipe_(io),
      timer_(io),
      listener_(std::move(listener)),
      grace_(grace) {}

Stopper::~Stopper() { live_->store(nullptr); }

void Stopper::watch(int signal_pipe) {
  pipe_.assign(signal_pipe);
  pipe_.async_read_some(net::buffer(signal_), [this](error_code ec, std::size_t n) {
    if (!ec && n == 1) begin(signal_[0]);
  });
}

void Stopper::begin(int signal_number) {
  requested_ = true;
  log::info(log::kServer, "Shutting down on {}: waiting up to {} s for {} requests in flight",
            stop_signal_name(signal_number), grace_.count(), listener_->requests_in_flight());
  // Every connection closed: nothing is left to wait for. Called on any thread, possibly
  // while the runtime is being torn down, hence the pointer that is cleared first.
  listener_->stop([live = live_] {
    if (net::io_context* io = live->load()) io->stop();
  });
  if (grace_.count() == 0) return live_->load()->stop();
  timer_.expires_after(grace_);
  timer_.async_wait([this](error_code ec) {
    if (ec) return;
    log::warn(log::kServer, "Shutdown grace period over: {} requests cut off", listener_->requests_in_flight());
    if (net::io_context* io = live_->load()) io->stop();
  });
}

}  // namespace korvalin
