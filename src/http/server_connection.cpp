#include "http/server_connection.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <optional>
#include <string_view>

#include "http/stop_list.h"
#include "http/http1_session.h"
#include "http/http2_session.h"
#include "http/limits.h"
#include "http/open_connections.h"

namespace korvalin::http {

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Reads until the HTTP/2 prior-knowledge preface is complete or the bytes stop matching it.
class Sniffer : public std::enable_shared_from_this<Sniffer> {
 public:
  Sniffer(net::ip::tcp::socket socket, std::shared_ptr<const Handler> app, std::shared_ptr<StopList> stop_list)
      : stream_(std::move(socket)), app_(std::move(app)), stop_list_(std::move(stop_list)) {}

  void start() {
    if (stop_list_) {
      auto joined = stop_list_->join([weak = weak_from_this(), executor = stream_.get_executor()] {
        net::post(executor, [weak] {
          if (auto self = weak.lock()) self->on_stop();
        });
      });
      if (!joined) return stream_.close();  // stopping: no new connection is served
      membership_ = std::move(*joined);
    }
    read();
  }

 private:
  // No request has come yet: nothing is lost by closing.
  void on_stop() {
    if (!handed_over_) stream_.close();
  }

  void read() {
    stream_.expires_after(kIdleTimeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->on_read(ec, n);
                            });
  }

  void on_read(beast::error_code ec, std::size_t n) {
    if (ec) return;  // closed before a request: nothing to do
    buffer_.commit(n);
    const auto data = buffer_.data();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    const std::size_t common = std::min(seen.size(), kPreface.size());
    if (seen.substr(0, common) != kPreface.substr(0, common)) {
      stream_.expires_never();
      handed_over_ = true;
      counted_.reset();  // the session counts the connection from here
      serve_http1(stream_.release_socket(), std::move(buffer_), std::move(app_), stop_list_);
      return;
    }
    if (seen.size() < kPreface.size()) return read();
    handed_over_ = true;
    counted_.reset();
    auto socket = stream_.release_socket();
    serve_http2(std::move(socket), seen, std::move(app_), stop_list_);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const Handler> app_;
  std::shared_ptr<StopList> stop_list_;
  // Left when this goes, after the session it hands over to has joined.
  StopList::Membership membership_;
  bool handed_over_ = false;
  std::optional<OpenConnection> counted_{std::in_place};
};

}  // namespace

void serve_connection(net::ip::tcp::socket socket, std::shared_ptr<const Handler> app,
                      std::shared_ptr<StopList> stop_list) {
  std::make_shared<Sniffer>(std::move(socket), std::move(app), std::move(stop_list))->start();
}

}  // namespace korvalin::http
