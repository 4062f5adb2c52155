#include "http_client/connection.h"

#include "http_client/pool.h"

namespace korvalin::http_client {

Connection::Connection(const ClientExecutor& executor, std::string key, std::weak_ptr<Pool> pool)
    : idle_timer(executor), socket_(executor), key_(std::move(key)), pool_(std::move(pool)) {}

TlsStream& Connection::start_tls(boost::asio::ssl::context& context) {
  tls_.emplace(socket_, context);
  return *tls_;
}

void Connection::read() {
  if (reading_ || state == State::Closed) return;
  reading_ = true;
  auto space = buffer_.prepare(kReadSize);
  auto handler = [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
    self->on_read(ec, n);
  };
  if (tls_) {
    tls_->async_read_some(space, std::move(handler));
  } else {
    socket_.async_read_some(space, std::move(handler));
  }
}

void Connection::on_read(const boost::system::error_code& ec, std::size_t n) {
  reading_ = false;
  buffer_.commit(n);
  if (listener_) {
    // The listener may let go of the connection while it handles the read.
    std::shared_ptr<ReadListener> listener = listener_;
    listener->on_read(ec);
    return;
  }
  // Idle: the server closed it, or sent what nobody asked for. Either way it is done.
  if (auto pool = pool_.lock()) {
    pool->close(shared_from_this());
  } else {
    close();
  }
}

void Connection::close() {
  state = State::Closed;
  listener_.reset();
  boost::system::error_code ignored;
  idle_timer.cancel();
  socket_.close(ignored);
}

}  // namespace korvalin::http_client
