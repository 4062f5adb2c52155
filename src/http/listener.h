#pragma once
// The accept loop of one worker: every accepted socket is served on the worker's own event loop,
// handed to the protocol sniffer. Each worker listens on a socket of its own bound to the same
// address (SO_REUSEPORT), so the kernel spreads new connections over the workers. Accept failures that concern one connection are skipped; others (typically a full
// descriptor table) pause accepting for a second instead of spinning. A stop closes the
// acceptor, so that new connections are refused, and lets the open ones finish (http/stop_list.h).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "http/bind_address.h"
#include "http/stop_list.h"
#include "http/http_types.h"
#include "util/result.h"

namespace korvalin::http {

// Whether the address is free for a listener of ours, and its port (the one the system chose
// for port 0). Sockets with SO_REUSEPORT share their port with any other socket of the same user
// that set it too: a second korvalin would bind beside the first and take half its connections.
// A plain bind is refused where anyone listens, so the workers bind only after it succeeded.
Result<std::uint16_t, boost::system::error_code> claim_address(const BindAddress& address);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(boost::asio::io_context& io, std::shared_ptr<const Handler> app);

  // Opens, binds and listens, with SO_REUSEPORT so that every worker's listener binds the same
  // address; the error is the operating system's.
  Result<void, boost::system::error_code> open(const BindAddress& address);
  // The port it listens on: the one the system chose when the address named port 0.
  std::uint16_t port() const;
  // Accepts until the io_context stops or stop() is called.
  void accept();

  // Closes the acceptor and asks every open connection to close once its requests in flight
  // are answered; idle ones close at once. `done` runs once, on any thread, when every
  // connection has closed. Callable from any thread.
  void stop(std::function<void()> done);
  // Requests whose answer is being produced or streamed.
  std::size_t requests_in_flight() const { return stop_list_->requests(); }

 private:
  void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& io_;
  // Used on the worker's thread only; stop() from another thread is posted there.
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_;
  std::shared_ptr<StopList> stop_list_;
  std::shared_ptr<const Handler> app_;  // counted by stop_list_
  bool stopped_ = false;                // on the worker's thread
};

}  // namespace korvalin::http
