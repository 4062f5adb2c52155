#pragma once
// The stop that the first SIGTERM or SIGINT begins: stop accepting, let the connections finish
// their requests for at most the grace period, then stop the runtime. The signal arrives as a
// byte on the pipe of stop_signals.h, read by the event loop like any other socket.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>

#include "http/listener.h"

namespace korvalin {

class Stopper {
 public:
  Stopper(boost::asio::io_context& io, std::shared_ptr<http::Listener> listener, std::chrono::seconds grace);
  // Ends what may still refer to the runtime once it has stopped.
  ~Stopper();
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  // Reads the signal pipe; the first byte begins the stop.
  void watch(int signal_pipe);
  // A signal began the stop (the runtime did not just run out of work or fail).
  bool requested() const { return requested_.load(); }

 private:
  void begin(int signal_number);

  std::shared_ptr<std::atomic<boost::asio::io_context*>> live_;
  boost::asio::posix::stream_descriptor pipe_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<http::Listener> listener_;
  const std::chrono::seconds grace_;
  std::array<char, 1> signal_{};
  std::atomic<bool> requested_{false};
};

}  // namespace korvalin
