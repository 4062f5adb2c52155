#include "http/http1_session.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "http/stop_list.h"
#include "http/gather_buffer.h"
#include "http/http1_codec.h"
#include "http/limits.h"
#include "http/open_connections.h"
#include "http/peer_address.h"

namespace korvalin::http {

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using beast::error_code;
using net::ip::tcp;

// A read into the connection's buffer that finds it released takes this much: most of a request
// arrives in it.
constexpr std::size_t kFirstRead = 4096;
// One read of a request body at most.
constexpr std::size_t kBodyRead = 64 * 1024;

// The size of the read kept outstanding between requests. Short requests arrive whole in it;
// a longer one continues in the connection's buffer.
constexpr std::size_t kStandingReadBytes = 512;

// The socket side of HTTP/1.1: reads into the connection's buffer and feeds the codec, writes
// what the codec rendered, and keeps the time limit and the pace of streamed bodies.
//
// From the moment a request is handed over until the client sends again, one read into a small
// buffer inside the session (the standing read) stays outstanding. While the answer is prepared
// or streamed it notices a client that hangs up, so the work behind the answer is dropped at once;
// afterwards it takes the next request. So an idle connection holds no heap buffer, and neither
// the watch nor the wait for the next request costs a change of the socket's readiness
// registration.
class Http1Session : public std::enable_shared_from_this<Http1Session> {
 public:
  Http1Session(tcp::socket socket, beast::flat_buffer buffer, std::shared_ptr<const Handler> app,
               std::shared_ptr<StopList> stop_list)
      : socket_(std::move(socket)),
        executor_(socket_.get_executor()),
        timer_(executor_),
        buffer_(std::move(buffer)),
        app_(std::move(app)),
        stop_list_(std::move(stop_list)),
        peer_(peer_address(socket_)) {}

  void start() {
    if (stop_list_) {
      auto joined = join_session(*stop_list_, executor_, weak_from_this(), &Http1Session::on_stop);
      if (!joined) return close();  // stopping: no new connection is served
      membership_ = std::move(*joined);
    }
    read_request();
  }

 private:
  enum class Phase { Reading, Waiting, Writing, Closing, Closed };
  using Clock = std::chrono::steady_clock;
  using Next = void (Http1Session::*)();  // what follows a completed write

  // --- reading a request --------------------------------------------------------------

  void read_request() {
    phase_ = Phase::Reading;
    arm_timer(kIdleTimeout);
    if (!input().empty()) return parse();  // a pipelined request is here already
    if (!standing_out_) start_standing_read();  // else the standing read is out and will bring it
  }

  void start_standing_read() {
    standing_out_ = true;
    socket_.async_read_some(net::buffer(standing_), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->on_standing_read(ec, n);
    });
  }

  void on_standing_read(error_code ec, std::size_t n) {
    standing_out_ = false;
    switch (phase_) {
      case Phase::Closed:
        return;
      case Phase::Closing:
        if (ec) return close();
        return discard_input();
      case Phase::Reading:
        // The client left, or stayed silent too long (the time limit closes the socket).
        if (ec) return close();
        standing_begin_ = 0;
        standing_size_ = n;
        return parse();
      case Phase::Waiting:
      case Phase::Writing:
        // An end of stream or a reset: the client hung up on the answer.
        if (ec) return close();
        // The next request is on its way; it waits here until this answer is out.
        standing_begin_ = 0;
        standing_size_ = n;
        return;
    }
  }

  // The received bytes the codec has not taken: the connection's buffer once a request has
  // needed it, else what the standing read brought (a short request is taken straight from
  // there).
  std::string_view input() const {
    if (buffer_.size() > 0) return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
    return {standing_.data() + standing_begin_, standing_size_};
  }

  void consume(std::size_t n) {
    if (buffer_.size() > 0) return buffer_.consume(n);
    standing_begin_ += n;
    standing_size_ -= n;
  }

  // Hands the codec what was received; reads more while the request is incomplete.
  void parse() {
    const auto step = codec_.receive(input());
    consume(step.consumed);
    on_step(step.event);
  }

  void on_step(Http1Codec::Event event) {
    switch (event) {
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
    // The rest of the request is read into the connection's buffer, after what the standing
    // read left.
    if (standing_size_ > 0) {
      auto space = buffer_.prepare(standing_size_);
      std::memcpy(space.data(), standing_.data() + standing_begin_, standing_size_);
      buffer_.commit(standing_size_);
      standing_size_ = 0;
    }
    // The codec refuses a request before it waits on kMaxHeaderBytes; a buffer full anyway is
    // not read into further.
    if (buffer_.size() >= kMaxReadBuffer) return close();
    const std::size_t room = kMaxReadBuffer - buffer_.size();
    // A body is read a whole batch at a time, not at the buffer's capacity: a large request
    // would otherwise take a read per few kilobytes, as the parser empties the buffer each time.
    const std::size_t want = codec_.receiving_body() ? kBodyRead
                             : buffer_.size() == 0  ? std::max(kFirstRead, beast::read_size(buffer_, kBodyRead))
                                                    : beast::read_size(buffer_, kBodyRead);
    socket_.async_read_some(buffer_.prepare(std::min(want, room)),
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
    disarm_timer();
    out_.clear();
    codec_.encode_continue(out_);
    write(&Http1Session::read_body);
  }

  void read_body() {
    arm_timer(kIdleTimeout);
    parse();
  }

  // --- handing the request over -------------------------------------------------------

  void dispatch() {
    disarm_timer();
    phase_ = Phase::Waiting;
    const std::uint64_t number = ++request_number_;
    auto self = shared_from_this();
    // An answer given on the worker's thread (every route) is written at once; one from another
    // thread is handed over to it.
    Respond respond = [self, number](Response response) {
      net::dispatch(self->executor_, [self, number, response = std::move(response)]() mutable {
        self->on_response(number, std::move(response));
      });
    };
    count_request(true);
    Request request = codec_.take_request();
    request.peer = peer_;
    cancel_ = request.cancel;
    call_handler(*app_, std::move(request), respond);
    // An answer that is not there yet may take long: watch the client meanwhile.
    if (phase_ == Phase::Waiting && number == request_number_) watch_client();
  }

  // While the answer is prepared or streamed, notice a client that hangs up, so that the
  // response (and any upstream transfer behind it) is dropped at once. A client whose next
  // request is here already is not gone, and is not watched further.
  void watch_client() {
    if (standing_out_ || !input().empty()) return;
    start_standing_read();
  }

  // --- writing the response -----------------------------------------------------------

  void on_response(std::uint64_t number, Response response) {
    if (phase_ != Phase::Waiting || number != request_number_) return;  // gone, or a second answer
    phase_ = Phase::Writing;
    response_ = std::move(response);
    out_.clear();
    const bool streamed = codec_.encode_response(response_, out_);
    if (!response_.stream) return write(&Http1Session::finish_request);
    source_ = std::move(response_.stream);
    watch_client();
    if (!streamed) {  // HEAD: the head alone
      source_.reset();
      return write(&Http1Session::finish_request);
    }
    // What the body has ready already goes out with the head.
    gather_body();
  }

  // Adds to out_ every piece of the streamed body that is ready and writes it all in one go.
  // Called only while no write is under way, which holds a fast source back for a slow client.
  void gather_body() {
    if (phase_ != Phase::Writing || !source_) return;
    const auto ready = codec_.encode_ready(*source_, [this] { return make_wake(); }, out_);
    switch (ready) {
      case Http1Codec::Ready::Full:
        return write(&Http1Session::next_gather);
      case Http1Codec::Ready::Waiting:
        awaiting_wake_ = true;
        if (!out_.empty()) write(&Http1Session::gather_if_woken);
        return;
      case Http1Codec::Ready::End:
        source_.reset();
        if (out_.empty()) return finish_request();  // HTTP/1.0: the close ends the body
        return write(&Http1Session::finish_request);
      case Http1Codec::Ready::Error:
        // Ends the response abnormally once what came before is out: no terminating chunk, so
        // the client sees a broken body. The answer broke on our side; the client did not leave.
        source_.reset();
        cancel_.reset();
        if (out_.empty()) return close();
        return write(&Http1Session::close);
    }
  }

  void next_gather() {
    out_.clear();
    gather_body();
  }

  // After a write that ended on NotReady: the wake may have come while it was under way.
  void gather_if_woken() {
    if (!woken_) return;
    woken_ = false;
    next_gather();
  }

  std::function<void()> make_wake() {
    std::weak_ptr<Http1Session> weak = weak_from_this();
    return [weak, executor = executor_, number = request_number_] {
      net::post(executor, [weak, number] {
        if (auto self = weak.lock()) self->on_wake(number);
      });
    };
  }

  void on_wake(std::uint64_t number) {
    if (number != request_number_ || !awaiting_wake_) return;
    awaiting_wake_ = false;
    if (writing_) {
      woken_ = true;  // taken up once the write completes
      return;
    }
    next_gather();
  }

  // Writes out_, then goes on with `next`; a failed write closes the connection.
  void write(Next next) {
    gather_.clear();
    for (std::string_view piece : out_.pieces()) gather_.emplace_back(piece.data(), piece.size());
    writing_ = true;
    // A span, not the vector: the write keeps its own copy of the buffer sequence.
    net::async_write(socket_, std::span<const net::const_buffer>(gather_.data(), gather_.size()),
                     [self = shared_from_this(), next](error_code ec, std::size_t) {
                       self->writing_ = false;
                       if (ec) return self->close();
                       ((*self).*next)();
                     });
  }

  void finish_request() {
    count_request(false);
    cancel_.reset();
    source_.reset();
    response_ = Response{};
    out_.clear();
    woken_ = false;
    ++request_number_;  // stale wakes of this request are ignored from here on
    if (codec_.closes_after_answer()) return linger();
    // An idle connection keeps no buffers; one that holds a pipelined request keeps them.
    if (buffer_.size() == 0) {
      buffer_.clear();
      buffer_.shrink_to_fit();
      out_.release();
    }
    read_request();
  }

  // --- ending the connection ----------------------------------------------------------

  // The server is stopping. A connection between requests closes now; one with a request in
  // progress says `connection: close` in its answer and closes once the answer is written.
  void on_stop() {
    if (phase_ == Phase::Closing || phase_ == Phase::Closed) return;
    codec_.stop_after_answer();
    if (phase_ == Phase::Reading && codec_.between_requests() && input().empty()) close();
  }

  // A framing error: a short answer, then the connection is closed.
  void refuse() {
    phase_ = Phase::Writing;
    ++request_number_;
    out_.clear();
    codec_.encode_refusal(out_);
    arm_timer(kLingerTimeout);
    write(&Http1Session::linger);
  }

  // Half-closes, then reads and drops what the client still sends for a short while, so that closing
  // with unread input does not reset the connection before the client has read the answer.
  void linger() {
    phase_ = Phase::Closing;
    error_code ignored;
    socket_.shutdown(net::socket_base::shutdown_send, ignored);
    arm_timer(kLingerTimeout);
    buffer_.clear();
    standing_size_ = 0;
    if (!standing_out_) discard_input();  // else the standing read's end goes on with it
  }

  void discard_input() {
    socket_.async_read_some(buffer_.prepare(16 * 1024),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->discard_input();
                            });
  }

  void close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    ++request_number_;
    awaiting_wake_ = false;
    woken_ = false;
    source_.reset();  // releases the upstream transfer behind a streamed body at once
    response_ = Response{};
    // A request still open here lost its client: whatever works on its answer can stop.
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel->fire();
    count_request(false);
    disarm_timer();
    error_code ignored;
    timer_.cancel();
    socket_.shutdown(net::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    membership_.leave();
  }

  // A request counts for a stop from its hand-over until its answer is written or dropped.
  void count_request(bool open) {
    if (!stop_list_ || request_counted_ == open) return;
    request_counted_ = open;
    if (open) {
      stop_list_->request_began();
    } else {
      stop_list_->request_ended();
    }
  }

  // --- the time limit -----------------------------------------------------------------

  // Closes the connection once `after` has passed, unless the limit is lifted or set anew
  // before. Closing the socket ends the read or write under way, which then closes.
  //
  // The limit is a deadline that the one pending wait looks at when it ends: lifting the limit,
  // or moving it later, touches no timer, so a request costs no cancelled wait. Only a deadline
  // nearer than the pending wait's restarts it.
  void arm_timer(Clock::duration after) {
    deadline_ = Clock::now() + after;
    if (timer_waiting_ && timer_.expiry() <= deadline_) return;
    wait_timer();
  }

  void disarm_timer() { deadline_ = Clock::time_point::max(); }

  void wait_timer() {
    timer_waiting_ = true;
    const std::uint64_t generation = ++timer_generation_;
    timer_.expires_at(deadline_);  // ends a pending wait, whose handler sees it was replaced
    timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
      if (generation != self->timer_generation_) return;
      self->timer_waiting_ = false;
      if (ec || self->phase_ == Phase::Closed) return;
      self->on_timer();
    });
  }

  void on_timer() {
    if (deadline_ == Clock::time_point::max()) return;  // lifted: no wait until armed again
    if (Clock::now() < deadline_) return wait_timer();  // moved later meanwhile
    close();
  }

  tcp::socket socket_;
  const net::any_io_executor executor_;  // the worker's loop
  net::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // the current phase's time limit
  std::uint64_t timer_generation_ = 0;  // which wait_timer() the pending wait belongs to
  bool timer_waiting_ = false;
  beast::flat_buffer buffer_;            // received bytes the codec has not taken yet
  std::shared_ptr<const Handler> app_;
  std::shared_ptr<StopList> stop_list_;  // none outside a listener
  StopList::Membership membership_;
  bool request_counted_ = false;
  const std::string peer_;
  OpenConnection counted_;
  Http1Codec codec_;
  Phase phase_ = Phase::Reading;
  std::uint64_t request_number_ = 0;  // one number per request; answers and wakes carry it
  std::array<char, kStandingReadBytes> standing_;
  std::size_t standing_begin_ = 0;  // where in standing_ the bytes the codec has not taken start
  std::size_t standing_size_ = 0;   // and how many there are
  bool standing_out_ = false;       // the standing read is outstanding
  Response response_;                   // kept until written: out_ refers to its body
  std::shared_ptr<BodySource> source_;
  std::shared_ptr<CancelSignal> cancel_;  // the open request's; dropped once it is answered
  bool awaiting_wake_ = false;  // the source answered NotReady and holds our wake
  bool woken_ = false;          // its wake came while a write was under way
  bool writing_ = false;
  GatherBuffer out_;  // the bytes of the write in progress; it keeps the chunks it carries
  boost::container::small_vector<net::const_buffer, 4> gather_;  // out_ as Asio buffers
};

}  // namespace

void serve_http1(tcp::socket socket, boost::beast::flat_buffer buffer, std::shared_ptr<const Handler> app,
                 std::shared_ptr<StopList> stop_list) {
  std::make_shared<Http1Session>(std::move(socket), std::move(buffer), std::move(app), std::move(stop_list))
      ->start();
}

}  // namespace korvalin::http
