#include "http/http1_session.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "http/gather_buffer.h"
#include "http/http1_codec.h"
#include "http/limits.h"
#include "http/open_connections.h"
#include "http/peer_address.h"
#include "http/peer_input.h"

namespace korvalin::http {

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using beast::error_code;

// The socket side of HTTP/1.1: reads into the connection's buffer and feeds the codec, writes
// what the codec rendered, and keeps the timers and the pace of streamed bodies.
class Http1Session : public std::enable_shared_from_this<Http1Session> {
 public:
  Http1Session(beast::tcp_stream stream, beast::flat_buffer buffer,
               std::shared_ptr<const Handler> app)
      : stream_(std::move(stream)),
        executor_(stream_.get_executor()),
        buffer_(std::move(buffer)),
        app_(std::move(app)),
        peer_(peer_address(stream_.socket())) {}

  void start() { read_request(); }

 private:
  enum class Phase { Reading, Waiting, Writing, Closing, Closed };
  using Next = void (Http1Session::*)();  // what follows a completed write

  // --- reading a request --------------------------------------------------------------

  void read_request() {
    phase_ = Phase::Reading;
    stream_.expires_after(kIdleTimeout);
    parse();
  }

  // Hands the codec what the buffer holds; reads more while the request is incomplete.
  void parse() {
    const auto data = buffer_.data();
    const auto step = codec_.receive({static_cast<const char*>(data.data()), data.size()});
    buffer_.consume(step.consumed);
    switch (step.event) {
      case Http1Codec::Event::NeedMore:
        return read_more();
      case Http1Codec::Event::HeadDone:
        return codec_.expects_continue() ? send_continue() : read_body();
      case Http1Codec::Event::Request:
        return dispatch();
      case Http1Codec::Event::Refused:
        return refuse();
    }
  }

  void read_more() {
    // The codec refuses a request before it waits on kMaxHeaderBytes; a buffer full anyway is
    // not read into further.
    if (buffer_.size() >= kMaxReadBuffer) return close();
    const std::size_t room = kMaxReadBuffer - buffer_.size();
    stream_.async_read_some(buffer_.prepare(std::min(beast::read_size(buffer_, 65536), room)),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              // The client left, mid-request or between requests, or stayed
                              // silent too long.
                              if (ec) return self->close();
                              self->parse();
                            });
  }

  // Beast does not answer Expect: 100-continue itself; without it curl waits a second.
  void send_continue() {
    stream_.expires_never();
    out_.clear();
    codec_.encode_continue(out_);
    write(&Http1Session::read_body);
  }

  void read_body() {
    stream_.expires_after(kIdleTimeout);
    parse();
  }

  // --- handing the request over -------------------------------------------------------

  void dispatch() {
    stream_.expires_never();
    phase_ = Phase::Waiting;
    const std::uint64_t exchange = ++exchange_;
    auto self = shared_from_this();
    // An answer given on this strand (the service routes) is written at once; one from another
    // thread is handed over to the strand.
    Respond respond = [self, exchange](Response response) {
      net::dispatch(self->executor_, [self, exchange, response = std::move(response)]() mutable {
        self->on_response(exchange, std::move(response));
      });
    };
    Request request = codec_.take_request();
    request.peer = peer_;
    cancel_ = request.cancel;
    call_handler(*app_, std::move(request), respond);
    // An answer that is not there yet may take long: watch the client meanwhile.
    if (phase_ == Phase::Waiting && exchange == exchange_) watch_client();
  }

  // While the answer is prepared or streamed, notice a client that hangs up, so that the
  // response (and any upstream transfer behind it) is dropped at once.
  void watch_client() {
    if (watched_exchange_ == exchange_) return;
    watched_exchange_ = exchange_;
    stream_.socket().async_wait(net::socket_base::wait_read,
                                [self = shared_from_this(), exchange = exchange_](error_code ec) {
                                  self->on_client_readable(exchange, ec);
                                });
  }

  void on_client_readable(std::uint64_t exchange, error_code ec) {
    if (ec || exchange != exchange_) return;
    if (phase_ != Phase::Waiting && phase_ != Phase::Writing) return;
    switch (peek_peer_input(stream_.socket().native_handle())) {
      case PeerInput::Gone:
        return close();
      case PeerInput::None:
        watched_exchange_ = 0;
        return watch_client();
      case PeerInput::Pending:
        return;  // the next request waits in the socket until this one is done
    }
  }

  // --- writing the response -----------------------------------------------------------

  void on_response(std::uint64_t exchange, Response response) {
    if (phase_ != Phase::Waiting || exchange != exchange_) return;  // gone, or a second answer
    phase_ = Phase::Writing;
    response_ = std::move(response);
    out_.clear();
    const bool streamed = codec_.encode_response(response_, out_);
    if (!response_.stream) return write(&Http1Session::finish_exchange);
    source_ = std::move(response_.stream);
    watch_client();
    if (!streamed) {  // HEAD: the head alone
      source_.reset();
      return write(&Http1Session::finish_exchange);
    }
    write(&Http1Session::pull_next);
  }

  // Takes the next piece of a streamed body. Called only once the previous write completed,
  // which is what holds a fast source back for a slow client.
  void pull_next() {
    if (phase_ != Phase::Writing || !source_) return;
    BodyItem item;
    do {
      item = pull_once();
    } while (item.kind == BodyItem::Kind::Chunk && item.data.empty());

    switch (item.kind) {
      case BodyItem::Kind::Chunk:
        return write_chunk(std::move(item.data));
      case BodyItem::Kind::End:
        return write_end();
      case BodyItem::Kind::NotReady:
        awaiting_wake_ = true;
        return;
      case BodyItem::Kind::Error:
        // Ends the response abnormally: no terminating chunk, so the client sees a broken body.
        // The answer broke on our side; the client did not leave.
        cancel_.reset();
        return close();
    }
  }

  BodyItem pull_once() {
    std::weak_ptr<Http1Session> weak = weak_from_this();
    auto wake = [weak, executor = executor_, exchange = exchange_] {
      net::post(executor, [weak, exchange] {
        if (auto self = weak.lock()) self->on_wake(exchange);
      });
    };
    try {
      return source_->pull(std::move(wake));
    } catch (...) {
      return BodyItem{BodyItem::Kind::Error, {}};
    }
  }

  void on_wake(std::uint64_t exchange) {
    if (exchange != exchange_ || !awaiting_wake_) return;
    awaiting_wake_ = false;
    pull_next();
  }

  void write_chunk(std::string data) {
    chunk_ = std::move(data);
    out_.clear();
    codec_.encode_chunk(chunk_, out_);
    write(&Http1Session::pull_next);
  }

  void write_end() {
    source_.reset();
    out_.clear();
    codec_.encode_end(out_);
    if (out_.empty()) return finish_exchange();  // HTTP/1.0: the close ends the body
    write(&Http1Session::finish_exchange);
  }

  // Writes out_, then goes on with `next`; a failed write closes the connection.
  void write(Next next) {
    gather_.clear();
    for (std::string_view piece : out_.pieces()) gather_.emplace_back(piece.data(), piece.size());
    // A span, not the vector: the write keeps its own copy of the buffer sequence.
    net::async_write(stream_, std::span<const net::const_buffer>(gather_.data(), gather_.size()),
                     [self = shared_from_this(), next](error_code ec, std::size_t) {
                       if (ec) return self->close();
                       ((*self).*next)();
                     });
  }

  void finish_exchange() {
    cancel_.reset();
    source_.reset();
    response_ = Response{};
    out_.clear();
    chunk_.clear();
    if (watched_exchange_ == exchange_) {
      error_code ignored;
      stream_.socket().cancel(ignored);  // ends the watch of this exchange
    }
    ++exchange_;  // stale wakes and client watches of this exchange are ignored from here on
    if (codec_.closes_after_answer()) return linger();
    // Idle connections keep no large buffers.
    if (buffer_.size() == 0 && buffer_.capacity() > 8192) buffer_.shrink_to_fit();
    read_request();
  }

  // --- ending the connection ----------------------------------------------------------

  // A framing error: a short answer, then the connection is closed.
  void refuse() {
    phase_ = Phase::Writing;
    ++exchange_;
    out_.clear();
    codec_.encode_refusal(out_);
    stream_.expires_after(kLingerTimeout);
    write(&Http1Session::linger);
  }

  // Half-closes, then drains what the client still sends for a short while, so that closing
  // with unread input does not reset the connection before the client has read the answer.
  void linger() {
    phase_ = Phase::Closing;
    error_code ignored;
    stream_.socket().shutdown(net::socket_base::shutdown_send, ignored);
    stream_.expires_after(kLingerTimeout);
    buffer_.clear();
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(16 * 1024),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    ++exchange_;
    awaiting_wake_ = false;
    source_.reset();  // releases the upstream transfer behind a streamed body at once
    response_ = Response{};
    // An exchange still open here lost its client: whatever works on its answer can stop.
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel->fire();
    error_code ignored;
    stream_.socket().shutdown(net::socket_base::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  const net::any_io_executor executor_;  // the connection's strand
  beast::flat_buffer buffer_;            // received bytes the codec has not taken yet
  std::shared_ptr<const Handler> app_;
  const std::string peer_;
  OpenConnection counted_;
  Http1Codec codec_;
  Phase phase_ = Phase::Reading;
  std::uint64_t exchange_ = 0;  // one number per request; answers and wakes carry it
  std::uint64_t watched_exchange_ = 0;  // the exchange whose client watch is pending
  Response response_;                   // kept until written: out_ refers to its body
  std::shared_ptr<BodySource> source_;
  std::shared_ptr<CancelSignal> cancel_;  // the open exchange's; dropped once it is answered
  bool awaiting_wake_ = false;
  std::string chunk_;  // the chunk being written; out_ refers to it
  GatherBuffer out_;   // the bytes of the write in progress
  boost::container::small_vector<net::const_buffer, 8> gather_;  // out_ as Asio buffers
};

}  // namespace

void serve_http1(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                 std::shared_ptr<const Handler> app) {
  std::make_shared<Http1Session>(std::move(stream), std::move(buffer), std::move(app))->start();
}

}  // namespace korvalin::http
