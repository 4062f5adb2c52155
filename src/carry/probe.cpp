#include "carry/probe.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>

#include "log/log.h"

namespace korvalin::carry {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string probe_address(std::string_view base_url) {
  std::string_view rest = base_url;
  while (rest.starts_with("https://")) rest.remove_prefix(8);
  while (rest.starts_with("http://")) rest.remove_prefix(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Only the host and port: user information (and any password in it) is not part of it.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A base URL that names its port is probed on that port; 443 otherwise.
  auto colon = rest.rfind(':');
  bool has_port = colon != std::string_view::npos && colon + 1 < rest.size() &&
                  rest.find(']', colon) == std::string_view::npos &&
                  rest.find_first_not_of("0123456789", colon + 1) == std::string_view::npos;
  if (has_port) return std::string(rest);
  return std::string(rest) + ":443";
}

namespace {

// One attempt. Its steps run on one strand; whichever of the timer and the connection attempt
// finishes first reports, and cancels the other.
class Probe : public std::enable_shared_from_this<Probe> {
 public:
  Probe(asio::io_context& io, std::string address)
      : strand_(asio::make_strand(io)), resolver_(strand_), socket_(strand_), timer_(strand_),
        address_(std::move(address)) {}

  asio::strand<asio::io_context::executor_type> executor() const { return strand_; }

  void start() {
    timer_.expires_after(std::chrono::seconds(5));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->on_timeout(ec); });
    resolve();
  }

 private:
  void resolve() {
    // The address is host:port with the port after the last colon; a bracketed IPv6 host keeps
    // its brackets off for the resolver.
    auto colon = address_.rfind(':');
    std::string host = address_.substr(0, colon);
    std::string port = address_.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    resolver_.async_resolve(host, port,
                            [self = shared_from_this()](boost::system::error_code ec,
                                                        tcp::resolver::results_type results) {
                              self->on_resolve(ec, std::move(results));
                            });
  }

  void on_resolve(boost::system::error_code ec, tcp::resolver::results_type results) {
    if (finished_) return;
    if (ec) {
      finish_unreachable(ec.message());
      return;
    }
    if (results.empty()) {
      finish_unreachable("could not resolve to any address");
      return;
    }
    asio::async_connect(socket_, results,
                        [self = shared_from_this()](boost::system::error_code ec, const tcp::endpoint&) {
                          self->on_connect(ec);
                        });
  }

  void on_connect(boost::system::error_code ec) {
    if (finished_) return;
    if (ec) {
      finish_unreachable(ec.message());
      return;
    }
    finished_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    log::info(log::kServer, "TCP probe {} → reachable", address_);
  }

  void on_timeout(boost::system::error_code ec) {
    if (ec || finished_) return;
    finished_ = true;
    resolver_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    log::error(log::kServer, "TCP probe {} → timed out (5s)", address_);
  }

  void finish_unreachable(const std::string& reason) {
    finished_ = true;
    timer_.cancel();
    log::error(log::kServer, "TCP probe {} → unreachable: {}", address_, reason);
  }

  asio::strand<asio::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::string address_;
  bool finished_ = false;
};

}  // namespace

void tcp_probe(asio::io_context& io, std::string address) {
  auto probe = std::make_shared<Probe>(io, std::move(address));
  asio::post(probe->executor(), [probe] { probe->start(); });
}

}  // namespace korvalin::carry
