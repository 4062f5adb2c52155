/*
 * Chooses the protocol for each accepted socket from its first bytes. A Sniffer keeps itself alive
 * through its read callback and compares what has arrived with the HTTP/2 prior-knowledge preface.
 * At the first mismatch it hands the stream and the bytes read so far to the HTTP/1.1 session, and
 * once the whole preface has arrived it hands them to the HTTP/2 session. It holds an
 * OpenConnection from construction and drops it just before either handover.
 */
#include "http/connection.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <optional>
#include <string_view>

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
  Sniffer(net::ip::tcp::socket socket, std::shared_ptr<const Handler> app)
      : stream_(std::move(socket)), app_(std::move(app)) {}

  void read() {
    stream_.expires_after(kIdleTimeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->on_read(ec, n);
                            });
  }

 private:
  void on_read(beast::error_code ec, std::size_t n) {
    // An error or an expired timer ends the read, and returning drops the last reference to the
    // Sniffer along with its stream.
    if (ec) return;  // closed before a request: nothing to do
    buffer_.commit(n);
    const auto data = buffer_.data();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    // Only the overlap is compared: after ten bytes "PRI * HTTP" matches and reading goes on,
    // while "GET / HTTP" differs at its first byte.
    const std::size_t common = std::min(seen.size(), kPreface.size());
    if (seen.substr(0, common) != kPreface.substr(0, common)) {
      counted_.reset();  // the session counts the connection from here
      // The buffer travels with the stream, so the bytes already read reach the HTTP/1.1 parser.
      serve_http1(std::move(stream_), std::move(buffer_), std::move(app_));
      return;
    }
    // Each read appends to the same buffer and sets a fresh expiry.
    if (seen.size() < kPreface.size()) return read();
    counted_.reset();
    auto socket = stream_.release_socket();
    // seen may extend past the preface, for example into the first frame, and all of it is passed
    // on.
    serve_http2(std::move(socket), seen, std::move(app_));
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const Handler> app_;
  std::optional<OpenConnection> counted_{std::in_place};
};

}  // namespace

void serve_connection(net::ip::tcp::socket socket, std::shared_ptr<const Handler> app) {
  std::make_shared<Sniffer>(std::move(socket), std::move(app))->read();
}

}  // namespace korvalin::http
