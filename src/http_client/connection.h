#pragma once
// One upstream connection: its socket (with TLS over it for https), the read buffer it keeps for
// its whole life, the scratch string each request head is written into, and at most one read
// outstanding. A read's result goes to the call the connection serves; while it idles in the
// pool a read stays outstanding too, so that a close by the server is seen at once and the
// connection is dropped, never handed out (and the read costs nothing extra when the next call
// takes it: its answer arrives through the same read). Touched only on the client's worker.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http_client/tls_context.h"

namespace korvalin::http_client {

// The worker's loop, run by one thread: no strand is needed.
using ClientExecutor = boost::asio::io_context::executor_type;

class Pool;

// Who hears of a connection's reads while a call holds it.
class ReadListener {
 public:
  virtual ~ReadListener() = default;
  virtual void on_read(const boost::system::error_code& ec) = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State { Busy, Idle, Closed };

  Connection(const ClientExecutor& executor, std::string key, std::weak_ptr<Pool> pool);

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  TlsStream* tls() { return tls_ ? &*tls_ : nullptr; }
  TlsStream& start_tls(boost::asio::ssl::context& context);
  boost::beast::flat_buffer& buffer() { return buffer_; }
  std::string& scratch() { return scratch_; }
  const std::string& key() const { return key_; }

  // Reads what is there (up to kReadSize) into buffer(); the listener, or the pool when there is
  // none, hears of it. Does nothing while a read is outstanding.
  void read();
  bool reading() const { return reading_; }
  void set_listener(std::shared_ptr<ReadListener> listener) { listener_ = std::move(listener); }

  // Writes all of `buffers`, then calls `handler(ec)`.
  template <class Buffers, class Handler>
  void write(const Buffers& buffers, Handler&& handler) {
    auto done = [handler = std::forward<Handler>(handler)](const boost::system::error_code& ec,
                                                           std::size_t) mutable { handler(ec); };
    if (tls_) {
      boost::asio::async_write(*tls_, buffers, std::move(done));
    } else {
      boost::asio::async_write(socket_, buffers, std::move(done));
    }
  }

  void close();

  // Kept by the pool.
  State state = State::Busy;
  std::chrono::steady_clock::time_point idle_since;
  bool idle_timer_armed = false;
  boost::asio::steady_timer idle_timer;

  static constexpr std::size_t kReadSize = 16 * 1024;

 private:
  void on_read(const boost::system::error_code& ec, std::size_t n);

  boost::asio::ip::tcp::socket socket_;
  std::optional<TlsStream> tls_;
  boost::beast::flat_buffer buffer_;
  std::string scratch_;
  const std::string key_;
  std::weak_ptr<Pool> pool_;
  std::shared_ptr<ReadListener> listener_;
  bool reading_ = false;
};

}  // namespace korvalin::http_client
