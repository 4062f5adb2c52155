#include "http/http2_session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <string>

#include "http/stop_list.h"
#include "http/http2_codec.h"
#include "http/limits.h"
#include "http/open_connections.h"
#include "http/peer_address.h"

namespace korvalin::http {

namespace {

namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;
using Clock = Http2Codec::Clock;

std::string_view as_view(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// The socket, the idle timer and the worker's loop around one connection's codec. Every call
// into the codec is made on the worker's thread; answers and wakes from other threads are posted
// there.
class Http2Session : public std::enable_shared_from_this<Http2Session>, private Http2Codec::Owner {
 public:
  Http2Session(tcp::socket socket, std::shared_ptr<const Handler> app, std::shared_ptr<StopList> stop_list)
      : socket_(std::move(socket)),
        executor_(socket_.get_executor()),
        idle_timer_(executor_),
        body_timer_(executor_),
        app_(std::move(app)),
        stop_list_(std::move(stop_list)),
        peer_(peer_address(socket_)),
        last_read_(std::chrono::steady_clock::now()) {}

  bool init() {
    auto codec = Http2Codec::create(*this);
    if (!codec) return false;
    codec_ = std::move(codec).value();
    return true;
  }

  void start(std::string_view initial) {
    if (stop_list_) {
      auto joined = join_session(*stop_list_, executor_, weak_from_this(), &Http2Session::on_stop);
      if (!joined) return close();  // stopping: no new connection is served
      membership_ = std::move(*joined);
    }
    arm_idle_timer(kIdleTimeout);
    if (!feed(initial)) return close();
    write();
    read();
  }

 private:
  // --- socket side ----------------------------------------------------------------------

  void read() {
    socket_.async_read_some(net::buffer(read_buffer_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return self->close();  // the client is gone
                              self->last_read_ = std::chrono::steady_clock::now();
                              if (!self->feed(as_view(self->read_buffer_.data(), n))) {
                                return self->close();
                              }
                              self->write();
                              self->read();
                            });
  }

  bool feed(std::string_view bytes) {
    if (!codec_ || !codec_->receive(bytes).ok()) return false;
    arm_body_timer();
    return true;
  }

  // Sends whatever the codec has ready. One write at a time: the next frames (and the next
  // pull from a streamed body) are produced only once the previous write completed.
  void write() {
    if (writing_ || !codec_) return;
    if (!codec_->take_output(out_)) return close();
    if (out_.empty()) {
      if (codec_->should_close()) close();
      return;
    }
    writing_ = true;
    net::async_write(socket_, net::buffer(out_),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       self->writing_ = false;
                       if (ec) return self->close();
                       if (self->codec_) self->codec_->write_completed();
                       self->write();
                     });
  }

  // Closes a connection that has had no stream and no input for the idle time.
  void arm_idle_timer(std::chrono::steady_clock::duration after) {
    idle_timer_.expires_after(after);
    idle_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || !self->codec_) return;
      const bool idle = !self->codec_->has_streams();
      const auto quiet = std::chrono::steady_clock::now() - self->last_read_;
      if (idle && quiet >= kIdleTimeout) return self->close();
      self->arm_idle_timer(idle ? kIdleTimeout - quiet : kIdleTimeout);
    });
  }

  // Resets the requests whose bodies have not completed in kIdleTimeout, as a slow HTTP/1.1 body
  // is cut off. Armed for the oldest one; streams open, and are given window, in order, so a
  // later one never needs an earlier wake-up.
  void arm_body_timer() {
    if (body_timer_armed_ || !codec_) return;
    const auto deadline = codec_->body_deadline();
    if (!deadline) return;
    body_timer_armed_ = true;
    body_timer_.expires_at(*deadline);
    body_timer_.async_wait([self = shared_from_this()](error_code ec) {
      self->body_timer_armed_ = false;
      if (ec || !self->codec_) return;
      if (self->codec_->expire_bodies(Clock::now()) > 0) self->write();
      self->arm_body_timer();
    });
  }

  // The server is stopping: GOAWAY, then the connection closes once its open streams are
  // answered (at once when there are none).
  void on_stop() {
    if (!codec_) return;
    codec_->shut_down();
    write();
  }

  void close() {
    membership_.leave();
    if (!codec_) return;
    // The requests still open go with the connection.
    for (; open_requests_ > 0; --open_requests_) {
      if (stop_list_) stop_list_->request_ended();
    }
    // Drops every response and streamed body, cancelling upstream transfers.
    codec_.reset();
    error_code ignored;
    idle_timer_.cancel();
    body_timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // --- requests and answers ------------------------------------------------------------

  void on_request(std::int32_t id, Request request) override {
    auto self = shared_from_this();
    Respond respond = [self, id](Response response) {
      net::post(self->executor_, [self, id, response = std::move(response)]() mutable {
        self->on_response(id, std::move(response));
      });
    };
    request.peer = peer_;
    ++open_requests_;
    if (stop_list_) stop_list_->request_began();
    call_handler(*app_, std::move(request), respond);
  }

  void on_request_closed(std::int32_t) override {
    if (open_requests_ == 0) return;
    --open_requests_;
    if (stop_list_) stop_list_->request_ended();
  }

  void on_response(std::int32_t id, Response response) {
    if (!codec_) return;
    if (codec_->submit_response(id, std::move(response))) write();
  }

  Clock::time_point now() override { return Clock::now(); }

  std::function<void()> wake_for(std::int32_t id) override {
    std::weak_ptr<Http2Session> weak = weak_from_this();
    return [weak, executor = executor_, id] {
      net::post(executor, [weak, id] {
        if (auto self = weak.lock()) self->resume(id);
      });
    };
  }

  void resume(std::int32_t id) {
    if (!codec_) return;
    if (codec_->resume(id)) write();
  }

  tcp::socket socket_;
  const net::any_io_executor executor_;  // the worker's loop
  net::steady_timer idle_timer_;
  net::steady_timer body_timer_;
  bool body_timer_armed_ = false;
  std::shared_ptr<const Handler> app_;
  std::shared_ptr<StopList> stop_list_;  // none outside a listener
  StopList::Membership membership_;
  std::size_t open_requests_ = 0;  // handed over, their streams not closed yet
  std::unique_ptr<Http2Codec> codec_;  // null once the connection is closed
  std::array<std::uint8_t, 16 * 1024> read_buffer_{};
  std::string out_;
  bool writing_ = false;
  const std::string peer_;
  std::chrono::steady_clock::time_point last_read_;
  OpenConnection counted_;
};

}  // namespace

void serve_http2(tcp::socket socket, std::string_view initial, std::shared_ptr<const Handler> app,
                 std::shared_ptr<StopList> stop_list) {
  auto session = std::make_shared<Http2Session>(std::move(socket), std::move(app), std::move(stop_list));
  if (!session->init()) return;  // out of memory: the socket closes with the session
  session->start(initial);
}

}  // namespace korvalin::http
