#include "http/http1_session.h"

#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <string>

#include "http/limits.h"
#include "http/response_headers.h"

namespace korvalin::http {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using beast::error_code;

// A request body kept up to the limit. Bytes beyond it fail the read with body_limit; the
// connection is closed after the answer, so nothing more is read or kept.
struct CappedBody {
  struct value_type {
    std::string data;
    bool too_large = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length && *length <= kMaxBodyBytes) body_.data.reserve(*length + kBodyPadding);
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t taken = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        if (body_.data.size() + b.size() > kMaxBodyBytes) {
          body_.too_large = true;
          body_.data.clear();
          ec = http::error::body_limit;
          return taken;
        }
        body_.data.append(static_cast<const char*>(b.data()), b.size());
        taken += b.size();
      }
      ec = {};
      return taken;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

bool is_http_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The path part of an origin-form or absolute-form target, without the query string.
std::string target_path(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && lower(target.substr(0, scheme.size())) == scheme) {
      target.remove_prefix(scheme.size());
      auto slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      if (!target.empty() && target.front() == '?') return "/";
      break;
    }
  }
  return std::string(target.substr(0, target.find('?')));
}

class Http1Session : public std::enable_shared_from_this<Http1Session> {
 public:
  Http1Session(beast::tcp_stream stream, beast::flat_buffer buffer,
               std::shared_ptr<const Handler> app)
      : stream_(std::move(stream)),
        executor_(stream_.get_executor()),
        buffer_(std::move(buffer)),
        app_(std::move(app)) {}

  void start() { read_header(); }

 private:
  enum class Phase { Reading, Waiting, Writing, Closing, Closed };

  // --- reading a request --------------------------------------------------------------

  void read_header() {
    phase_ = Phase::Reading;
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);  // CappedBody enforces the limit without failing early
    stream_.expires_after(kIdleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              self->on_header(ec);
                            });
  }

  void on_header(error_code ec) {
    if (ec == http::error::header_limit) return refuse(431);
    if (ec && is_http_error(ec) &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return refuse(400);
    }
    if (ec) return close();  // the client left or stayed silent too long

    auto& msg = parser_->get();
    // Beast takes a transfer coding other than chunked for "no body": refuse it outright.
    int codings = 0;
    for (auto it = msg.find(http::field::transfer_encoding);
         it != msg.end() && it->name() == http::field::transfer_encoding; ++it) {
      ++codings;
      if (codings > 1 || lower(trim(it->value())) != "chunked") return refuse(400);
    }

    request_ = Request{};
    request_.method = std::string(msg.method_string());
    request_.path = target_path(msg.target());
    for (const auto& field : msg) {
      request_.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    }
    keep_alive_ = msg.keep_alive();
    http10_ = msg.version() < 11;
    head_request_ = msg.method() == http::verb::head;
    close_after_ = false;

    const auto length = parser_->content_length();
    if (length && *length > kMaxBodyBytes) {
      // Known to be too long: answer without reading it (and without 100 Continue).
      request_.body_too_large = true;
      close_after_ = true;
      return dispatch();
    }
    if (parser_->is_done()) return dispatch();

    auto expect = msg.find(http::field::expect);
    if (expect != msg.end() && lower(trim(expect->value())) == "100-continue" && !http10_) {
      return send_continue();
    }
    read_body();
  }

  // Beast does not answer Expect: 100-continue itself; without it curl waits a second.
  void send_continue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_never();
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->read_body();
                     });
  }

  void read_body() {
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       self->on_body(ec);
                     });
  }

  void on_body(error_code ec) {
    if (ec == http::error::body_limit) {
      request_.body_too_large = true;
      close_after_ = true;
      return dispatch();
    }
    if (ec && is_http_error(ec) &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return refuse(400);
    }
    if (ec) return close();
    request_.body = std::move(parser_->get().body().data);
    dispatch();
  }

  // --- handing the request over -------------------------------------------------------

  void dispatch() {
    parser_.reset();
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
    try {
      (*app_)(std::move(request_), respond);
    } catch (const std::exception& e) {
      respond(Response::text(500, e.what()));
    } catch (...) {
      respond(Response::text(500, "internal error"));
    }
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
    char byte;
    const ssize_t n =
        ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return close();  // end of stream or reset: the client is gone
    }
    if (n < 0) {
      watched_exchange_ = 0;
      return watch_client();
    }
    // The next request is already arriving; it waits in the socket until this one is done.
  }

  // --- writing the response -----------------------------------------------------------

  void on_response(std::uint64_t exchange, Response response) {
    if (phase_ != Phase::Waiting || exchange != exchange_) return;  // gone, or a second answer
    phase_ = Phase::Writing;
    response_ = std::move(response);
    const bool close = close_after_ || !keep_alive_;
    if (!response_.stream) {
      head_ = http1_head(response_, response_.body.size(), false, close);
      std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(response_.body)};
      if (head_request_) buffers[1] = net::const_buffer();
      net::async_write(stream_, buffers,
                       [self = shared_from_this()](error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->finish_exchange();
                       });
      return;
    }
    source_ = std::move(response_.stream);
    watch_client();
    // An HTTP/1.0 client cannot take chunks: the end of the body is the end of the connection.
    if (http10_) close_after_ = true;
    head_ = http1_head(response_, std::nullopt, !http10_, close_after_ || !keep_alive_);
    if (head_request_) {
      source_.reset();
      net::async_write(stream_, net::buffer(head_),
                       [self = shared_from_this()](error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->finish_exchange();
                       });
      return;
    }
    net::async_write(stream_, net::buffer(head_),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->pull_next();
                     });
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
        return write_last_chunk();
      case BodyItem::Kind::NotReady:
        awaiting_wake_ = true;
        return;
      case BodyItem::Kind::Error:
        // Ends the response abnormally: no terminating chunk, so the client sees a broken body.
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
    if (http10_) {
      net::async_write(stream_, net::buffer(chunk_),
                       [self = shared_from_this()](error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->pull_next();
                       });
      return;
    }
    chunk_size_ = fmt::format("{:x}\r\n", chunk_.size());
    static constexpr std::string_view kCrlf = "\r\n";
    std::array<net::const_buffer, 3> buffers{net::buffer(chunk_size_), net::buffer(chunk_),
                                             net::buffer(kCrlf.data(), kCrlf.size())};
    net::async_write(stream_, buffers, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->pull_next();
    });
  }

  void write_last_chunk() {
    source_.reset();
    if (http10_) return finish_exchange();
    static constexpr std::string_view kLast = "0\r\n\r\n";
    net::async_write(stream_, net::buffer(kLast.data(), kLast.size()),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->finish_exchange();
                     });
  }

  void finish_exchange() {
    source_.reset();
    response_ = Response{};
    head_.clear();
    chunk_.clear();
    if (watched_exchange_ == exchange_) {
      error_code ignored;
      stream_.socket().cancel(ignored);  // ends the watch of this exchange
    }
    ++exchange_;  // stale wakes and client watches of this exchange are ignored from here on
    if (close_after_ || !keep_alive_) return linger();
    // Idle connections keep no large buffers.
    if (buffer_.size() == 0 && buffer_.capacity() > 8192) buffer_.shrink_to_fit();
    read_header();
  }

  // --- ending the connection ----------------------------------------------------------

  // A framing error: a short answer, then the connection is closed.
  void refuse(int status) {
    parser_.reset();
    phase_ = Phase::Writing;
    close_after_ = true;
    ++exchange_;
    Response r;
    r.status = status;
    head_ = http1_head(r, 0, false, true);
    stream_.expires_after(kLingerTimeout);
    net::async_write(stream_, net::buffer(head_),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->linger();
                     });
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
    parser_.reset();
    error_code ignored;
    stream_.socket().shutdown(net::socket_base::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  const net::any_io_executor executor_;  // the connection's strand
  beast::flat_buffer buffer_;
  std::shared_ptr<const Handler> app_;
  std::optional<http::request_parser<CappedBody>> parser_;
  Phase phase_ = Phase::Reading;
  std::uint64_t exchange_ = 0;  // one number per request; answers and wakes carry it
  std::uint64_t watched_exchange_ = 0;  // the exchange whose client watch is pending
  Request request_;
  bool keep_alive_ = true;
  bool http10_ = false;
  bool head_request_ = false;
  bool close_after_ = false;
  Response response_;
  std::shared_ptr<BodySource> source_;
  bool awaiting_wake_ = false;
  std::string head_;
  std::string chunk_size_;
  std::string chunk_;
};

}  // namespace

void serve_http1(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                 std::shared_ptr<const Handler> app) {
  std::make_shared<Http1Session>(std::move(stream), std::move(buffer), std::move(app))->start();
}

}  // namespace korvalin::http
