#pragma once
// The accept loop: every accepted socket gets its own strand and is handed to the protocol
// sniffer. Accept failures that concern one connection are skipped; others (typically a full
// descriptor table) pause accepting for a second instead of spinning.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

#include "http/bind_address.h"
#include "http/http_types.h"
#include "util/result.h"

namespace korvalin::http {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(boost::asio::io_context& io, std::shared_ptr<const Handler> app);

  // Opens, binds and listens; the error is the operating system's.
  Result<void, boost::system::error_code> open(const BindAddress& address);
  // Accepts until the io_context stops.
  void accept();

 private:
  void on_accept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_;
  std::shared_ptr<const Handler> app_;
};

}  // namespace korvalin::http
