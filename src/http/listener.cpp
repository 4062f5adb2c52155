/*
 * Runs one worker's accept loop on an acceptor bound with SO_REUSEPORT and hands each accepted
 * socket, with the handler and the shared stop list, to serve_connection. claim_address first
 * probes the address with a throwaway acceptor on its own io_context. An accept error that is not
 * tied to one connection arms a one-second pause before accepting again. stop() runs on the
 * acceptor's executor: it sets stopped_, closes the acceptor, cancels the pause and leaves done to
 * the stop list.
 */
#include "http/listener.h"

#include <boost/asio/dispatch.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "http/server_connection.h"
#include "log/log.h"
#include "util/os_error.h"

namespace korvalin::http {

namespace {

namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;

// Copies the raw bytes, four for IPv4 and sixteen for IPv6 (each bytes_type's size). The scope id
// is used only in the IPv6 case.
tcp::endpoint to_endpoint(const BindAddress& addr) {
  if (!addr.v6) {
    net::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), addr.bytes.data(), b.size());
    return {net::ip::address_v4(b), addr.port};
  }
  net::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), addr.bytes.data(), b.size());
  return {net::ip::address_v6(b, addr.scope_id), addr.port};
}

// Failures that concern only the connection being accepted; the listener carries on.
bool is_connection_error(const error_code& ec) {
  // EPROTO and EPERM are compared as raw errno values. Any other failure takes the pause path in
  // on_accept.
  return ec == net::error::connection_aborted || ec == net::error::connection_reset ||
         ec == net::error::connection_refused || ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

Result<std::uint16_t, error_code> claim_address(const BindAddress& address) {
  net::io_context io;
  tcp::acceptor probe(io);
  const tcp::endpoint endpoint = to_endpoint(address);
  error_code ec;
  probe.open(endpoint.protocol(), ec);
  // The probe sets no SO_REUSEPORT, so its bind fails wherever another socket holds the address,
  // reuse-port listeners included.
  if (!ec) probe.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) probe.bind(endpoint, ec);
  if (ec) return Err{ec};
  // For port 0 the system picked a free port at bind; reading it back gives the port the workers
  // then bind. The probe closes on return.
  const tcp::endpoint bound = probe.local_endpoint(ec);
  if (ec) return Err{ec};
  return bound.port();
}

Listener::Listener(net::io_context& io, std::shared_ptr<const Handler> app)
    : io_(io),
      acceptor_(io),
      pause_(acceptor_.get_executor()),
      stop_list_(StopList::create()),
      app_(std::move(app)) {}

Result<void, error_code> Listener::open(const BindAddress& address) {
  const tcp::endpoint endpoint = to_endpoint(address);
  error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Err{ec};
  return {};
}

std::uint16_t Listener::port() const {
  error_code ec;
  const tcp::endpoint endpoint = acceptor_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Listener::accept() {
  // The connection is served on this worker's loop, which one thread runs: its handlers never
  // run concurrently, with no strand to pass through.
  acceptor_.async_accept(io_,
                         [self = shared_from_this()](error_code ec, tcp::socket socket) {
                           self->on_accept(ec, std::move(socket));
                         });
}

void Listener::stop(std::function<void()> done) {
  // dispatch runs inline when already on the worker's thread and queues the work there otherwise,
  // so acceptor_, pause_ and stopped_ stay single-threaded.
  net::dispatch(acceptor_.get_executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
    self->stopped_ = true;
    error_code ignored;
    self->acceptor_.close(ignored);
    // Ends a pending pause wait now rather than up to a second later, releasing the listener it
    // holds.
    self->pause_.cancel();
    self->stop_list_->stop(std::move(done));
  });
}

void Listener::on_accept(error_code ec, tcp::socket socket) {
  // Closing the acceptor completes the pending accept with an error; stopped_ ends the loop here
  // without rearming.
  if (stopped_) return;  // a socket accepted just before the stop closes with it
  if (ec && !is_connection_error(ec)) {
    // Typically out of descriptors: wait before trying again instead of spinning.
    log::error(log::kServer, "accept error: {}",
               ec.category() == boost::system::system_category() ? os_error_text(ec.value()) : ec.message());
    pause_.expires_after(std::chrono::seconds(1));
    pause_.async_wait([self = shared_from_this()](error_code) {
      if (!self->stopped_) self->accept();
    });
    return;
  }
  if (!ec) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // events must leave at once
    serve_connection(std::move(socket), app_, stop_list_);
  }
  accept();
}

}  // namespace korvalin::http
