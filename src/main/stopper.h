#pragma once
// The stop that the first SIGTERM or SIGINT begins: every worker stops accepting, their
// connections finish their requests for at most the grace period, then every worker's runtime
// stops. The signal arrives as a byte on the pipe of stop_signals.h, read by one worker's event
// loop like any other socket.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "http/listener.h"

namespace korvalin {

class Stopper {
 public:
  // One worker: its runtime and its listener.
  struct Worker {
    boost::asio::io_context* io = nullptr;
    std::shared_ptr<http::Listener> listener;
  };

  // The pipe and the grace timer live on `io`, one of the workers' runtimes.
  Stopper(boost::asio::io_context& io, std::vector<Worker> workers, std::chrono::seconds grace);
  // Ends what may still refer to the runtimes once they have stopped.
  ~Stopper();
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  // Reads the signal pipe; the first byte begins the stop.
  void watch(int signal_pipe);
  // A signal began the stop (the runtime did not just run out of work or fail).
  bool requested() const { return requested_.load(); }

 private:
  // What the last listener to finish needs, on whichever thread that is: the runtimes to stop,
  // unless the stopper is gone.
  struct Live {
    std::atomic<bool> alive{true};
    std::vector<boost::asio::io_context*> runtimes;
    std::atomic<std::size_t> listeners_open{0};
    void stop_all() const;
  };

  void begin(int signal_number);
  std::size_t requests_in_flight() const;

  std::shared_ptr<Live> live_;
  std::vector<Worker> workers_;
  boost::asio::posix::stream_descriptor pipe_;
  boost::asio::steady_timer timer_;
  const std::chrono::seconds grace_;
  std::array<char, 1> signal_{};
  std::atomic<bool> requested_{false};
};

}  // namespace korvalin
