#include "http_client/exchange.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/read.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <fmt/format.h>

#include <array>
#include <utility>

#include "http_client/basic_auth.h"
#include "http_client/client_error_builder.h"
#include "http_client/content_decoder.h"
#include "util/ascii.h"

namespace korvalin::http_client {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& field : headers) {
    if (ascii::iequals(field.first, name)) return true;
  }
  return false;
}

std::chrono::steady_clock::duration seconds(std::uint64_t secs) {
  // Far enough to mean "never" without overflowing the clock.
  constexpr std::uint64_t kCap = 10ULL * 365 * 24 * 3600;
  return std::chrono::seconds(secs == 0 || secs > kCap ? kCap : secs);
}

std::optional<std::string_view> find_field(const ResponseHead& head, std::string_view name) {
  for (const auto& [field, value] : head.headers) {
    if (field == name) return std::string_view(value);
  }
  return std::nullopt;
}

bool is_interim(int status) { return status >= 100 && status < 200 && status != 101; }

bool is_final(int status) { return status >= 200 && status <= 599; }

}  // namespace

Exchange::Exchange(std::shared_ptr<ClientCore> core, Request request, Url url,
                   std::shared_ptr<ResponseSink> sink)
    : core_(std::move(core)),
      request_(std::move(request)),
      first_url_(url),
      url_(std::move(url)),
      sink_(std::move(sink)),
      connect_timer_(core_->strand) {}

void Exchange::start() {
  if (done_) return;
  start_ = Clock::now();
  deadline_ = start_ + seconds(core_->settings.total_timeout_secs);
  deadline_entry_ = core_->deadlines->add(deadline_, shared_from_this());
  listed_ = true;
  begin_hop();
}

const Url& Exchange::peer() const {
  return route_.kind == ProxyRoute::Kind::Http ? route_.proxy : url_;
}

void Exchange::begin_hop() {
  route_ = proxy_for(url_, core_->proxy_env);
  if (route_.kind == ProxyRoute::Kind::Unsupported) {
    fail(FailureCode::CouldntConnect, fmt::format("Unsupported proxy scheme for '{}'", route_.shown));
    return;
  }
  key_ = url_.scheme + "://" + url_.host_port();
  if (route_.kind == ProxyRoute::Kind::Http) {
    // Plain requests through a proxy share its connections whatever their host; tunnels do not.
    if (!url_.https()) key_ = "proxy";
    key_ += " via " + route_.proxy.host_port() + " " + route_.proxy_authorization;
  }
  parser_.reset();
  any_bytes_ = false;
  message_complete_ = false;
  body_bytes_ = 0;
  if (auto pooled = core_->pool->acquire(key_)) {
    conn_ = std::move(pooled);
    ++generation_;
    reused_ = true;
    ready();
    return;
  }
  connect_fresh();
}

void Exchange::connect_fresh() {
  reused_ = false;
  connected_ = false;
  connecting_ = true;
  conn_ = core_->pool->create(key_);
  const std::uint64_t generation = ++generation_;
  connect_deadline_ = Clock::now() + seconds(core_->settings.connect_timeout_secs);
  if (connect_deadline_ < deadline_) arm_connect_timer();

  const Url& target = peer();
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(target.host, ec);
  if (!ec) {
    conn_->socket().async_connect(tcp::endpoint(address, target.port),
                                  [self = shared_from_this(), generation](const error_code& e) {
                                    self->on_connected(e, generation);
                                  });
    return;
  }
  resolver_.emplace(core_->strand);
  resolver_->async_resolve(
      target.host, std::to_string(target.port),
      [self = shared_from_this(), generation](const error_code& e, tcp::resolver::results_type results) {
        if (self->stale(generation)) return;
        if (e) {
          const bool proxy = self->route_.kind == ProxyRoute::Kind::Http;
          self->fail(proxy ? FailureCode::CouldntResolveProxy : FailureCode::CouldntResolveHost,
                     fmt::format("Could not resolve {}: {}", proxy ? "proxy" : "host", self->peer().host));
          return;
        }
        asio::async_connect(self->conn_->socket(), results,
                            [self, generation](const error_code& e2, const tcp::endpoint&) {
                              self->on_connected(e2, generation);
                            });
      });
}

void Exchange::on_connected(const error_code& ec, std::uint64_t generation) {
  if (stale(generation)) return;
  if (ec) {
    fail(FailureCode::CouldntConnect, fmt::format("Failed to connect to {} port {} after {} ms: {}",
                                                  peer().host, peer().port, elapsed_ms(), ec.message()));
    return;
  }
  tcp::socket& socket = conn_->socket();
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int keepalive = static_cast<int>(std::min<std::uint64_t>(core_->settings.keepalive_secs, 1U << 15));
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &keepalive, sizeof keepalive);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &keepalive, sizeof keepalive);

  if (route_.kind == ProxyRoute::Kind::Http && url_.https()) {
    open_tunnel(generation);
  } else if (url_.https()) {
    start_tls(generation);
  } else {
    ready();
  }
}

void Exchange::open_tunnel(std::uint64_t generation) {
  std::string& head = conn_->scratch();
  head.clear();
  head += "CONNECT " + url_.host_port() + " HTTP/1.1\r\nHost: " + url_.host_port() + "\r\n";
  if (!route_.proxy_authorization.empty()) {
    head += "Proxy-Authorization: " + route_.proxy_authorization + "\r\n";
  }
  head += "\r\n";
  conn_->write(asio::buffer(head), [self = shared_from_this(), generation](const error_code& ec) {
    if (self->stale(generation)) return;
    if (ec) {
      self->fail(FailureCode::SendError, "Send failure: " + ec.message());
      return;
    }
    self->tunnel_.emplace();
    self->tunnel_->skip(true);  // an answer to CONNECT has no body
    http::async_read_header(
        self->conn_->socket(), self->conn_->buffer(), *self->tunnel_,
        [self, generation](const error_code& e, std::size_t) {
          if (self->stale(generation)) return;
          if (e) {
            self->fail(FailureCode::RecvError, "Proxy CONNECT aborted: " + e.message());
            return;
          }
          const unsigned status = self->tunnel_->get().result_int();
          self->tunnel_.reset();
          if (status < 200 || status > 299) {
            self->fail(FailureCode::RecvError, fmt::format("CONNECT tunnel failed, response {}", status));
            return;
          }
          self->start_tls(generation);
        });
  });
}

void Exchange::start_tls(std::uint64_t generation) {
  // The trust store is loaded for the first https call: a client of plain-HTTP upstreams never
  // pays its memory.
  if (!core_->tls) {
    auto made = make_tls_context();
    if (!made) {
      fail(FailureCode::SslConnectError, std::move(made).error());
      return;
    }
    core_->tls = std::move(made).value();
  }
  TlsStream& stream = conn_->start_tls(*core_->tls);
  error_code ec;
  asio::ip::make_address(url_.host, ec);
  if (!prepare_tls_stream(stream, url_.host, !ec)) {
    fail(FailureCode::SslConnectError, "failed to set the TLS host name");
    return;
  }
  stream.async_handshake(asio::ssl::stream_base::client,
                         [self = shared_from_this(), generation](const error_code& e) {
                           if (self->stale(generation)) return;
                           if (e) {
                             bool verification = false;
                             std::string detail = describe_tls_failure(*self->conn_->tls(), e,
                                                                       self->url_.host, verification);
                             self->fail(verification ? FailureCode::PeerFailedVerification
                                                     : FailureCode::SslConnectError,
                                        std::move(detail));
                             return;
                           }
                           self->ready();
                         });
}

void Exchange::ready() {
  connecting_ = false;
  connected_ = true;
  conn_->set_listener(shared_from_this());
  send_request();
}

void Exchange::send_request() {
  const bool proxied_plain = route_.kind == ProxyRoute::Kind::Http && !url_.https();
  const bool with_body = !as_get_;
  const Headers& headers = request_.headers;
  std::string& head = conn_->scratch();
  head.clear();
  head += with_body ? "POST " : "GET ";
  head += proxied_plain ? url_.absolute() : url_.target;
  head += " HTTP/1.1\r\n";
  if (!has_header(headers, "host")) {
    head += "Host: ";
    head += url_.authority();
    head += "\r\n";
  }
  if (url_.has_userinfo && send_credentials_ && !has_header(headers, "authorization")) {
    head += "Authorization: " + basic_authorization(url_.user, url_.password) + "\r\n";
  }
  if (proxied_plain && !route_.proxy_authorization.empty()) {
    head += "Proxy-Authorization: " + route_.proxy_authorization + "\r\n";
  }
  if (!has_header(headers, "accept")) head += "Accept: */*\r\n";
  // The body is read as text (its usage counted, errors logged): it is asked for uncompressed,
  // and decoded here when a server compresses it all the same.
  head += "Accept-Encoding: identity\r\n";
  for (const auto& [name, value] : headers) {
    if (ascii::iequals(name, "accept-encoding")) continue;
    if (!send_credentials_ && is_credential_header(name, request_.credential_headers)) continue;
    if (!with_body && ascii::iequals(name, "content-length")) continue;
    head += name;
    head += ':';
    if (!value.empty()) {
      head += ' ';
      head += value;
    }
    head += "\r\n";
  }
  if (with_body && !has_header(headers, "content-length")) {
    head += "Content-Length: ";
    head += std::to_string(request_.body.size());
    head += "\r\n";
  }
  head += "\r\n";

  const std::uint64_t generation = generation_;
  auto done = [self = shared_from_this(), generation](const error_code& ec) { self->on_written(ec, generation); };
  if (conn_->tls()) {
    // TLS writes a record per buffer: one buffer, one record.
    if (with_body) head += request_.body;
    conn_->write(asio::buffer(head), std::move(done));
  } else if (with_body) {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(request_.body)};
    conn_->write(buffers, std::move(done));
  } else {
    conn_->write(asio::buffer(head), std::move(done));
  }
}

void Exchange::on_written(const error_code& ec, std::uint64_t generation) {
  if (stale(generation)) return;
  if (ec) {
    if (can_retry()) {
      retry();
      return;
    }
    fail(FailureCode::SendError, "Send failure: " + ec.message());
    return;
  }
  conn_->read();  // a pooled connection has its read outstanding already
}

void Exchange::on_read(const error_code& ec) {
  if (done_ || !conn_) return;
  if (!ec) {
    any_bytes_ = any_bytes_ || conn_->buffer().size() > 0;
    process();
    return;
  }
  if (ec == asio::error::operation_aborted) return;
  const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
  if (!any_bytes_) {
    if (can_retry()) {
      retry();
      return;
    }
    if (eof) {
      fail(FailureCode::GotNothing, "Empty reply from server");
    } else {
      fail(FailureCode::RecvError, "Recv failure: " + ec.message());
    }
    return;
  }
  if (parser_ && parser_->is_header_done()) {
    if (eof && parser_->need_eof()) {
      boost::beast::error_code end;
      parser_->put_eof(end);
      if (!end && parser_->is_done()) {
        message_done();
        return;
      }
    }
    if (!eof) {
      fail(FailureCode::RecvError, "Recv failure: " + ec.message());
    } else if (const auto length = parser_->declared_length()) {
      fail(FailureCode::PartialFile, fmt::format("transfer closed with {} bytes remaining to read",
                                                 *length - std::min(*length, body_bytes_)));
    } else {
      fail(FailureCode::PartialFile, "transfer closed with outstanding read data remaining");
    }
    return;
  }
  fail(FailureCode::RecvError,
       eof ? std::string("Connection died before the response head was complete") : "Recv failure: " + ec.message());
}

void Exchange::process() {
  std::shared_ptr<Connection> conn = conn_;  // a callback may let go of conn_ meanwhile
  boost::beast::flat_buffer& buffer = conn->buffer();
  while (!done_ && !paused_ && conn_ == conn && buffer.size() > 0) {
    if (!parser_) parser_.emplace(*this);
    boost::beast::error_code ec;
    // The rest of the head is still to come.
    if (!parser_->is_header_done() && !parser_->admit_head(buffer.data())) break;
    const std::size_t used = parser_->put(buffer.data(), ec);
    buffer.consume(used);
    if (done_) return;
    if (ec == http::error::need_more) break;
    if (ec) {
      fail(FailureCode::WeirdServerReply, ec.message());
      return;
    }
    if (parser_->is_done()) {
      if (!message_done()) return;
      continue;
    }
    if (used == 0) break;
  }
  if (!done_ && !paused_ && conn_ == conn) conn->read();
}

bool Exchange::message_done() {
  if (is_interim(status_)) {
    parser_.reset();
    return true;
  }
  const bool reusable = parser_->keep_alive() && conn_->buffer().size() == 0;
  parser_.reset();
  if (redirect_) {
    RedirectHop hop = std::move(*redirect_);
    redirect_.reset();
    drop_connection(reusable);
    follow(std::move(hop));
    return false;
  }
  message_complete_ = true;
  reusable_ = reusable;
  if (!paused_) complete();  // otherwise once the sink has taken what it refused
  return false;
}

void Exchange::on_parsed_head(ResponseHead& head, boost::beast::error_code& ec) {
  status_ = head.status;
  if (is_interim(status_)) {
    if (++interims_ <= kMaxInterimAnswers) return;
    refuse(FailureCode::WeirdServerReply,
           fmt::format("the upstream sent more than {} interim (1xx) answers", kMaxInterimAnswers));
    ec = asio::error::operation_aborted;
    return;
  }
  if (!is_final(status_)) {
    refuse(FailureCode::WeirdServerReply,
           fmt::format("the upstream answered with status {}, which is no final answer (200-599)", status_));
    ec = asio::error::operation_aborted;
    return;
  }
  const RedirectState state{first_url_, url_, as_get_, redirects_, core_->settings.max_redirects};
  RedirectDecision decision = decide_redirect(status_, find_field(head, "location"), state);
  if (auto* hop = std::get_if<RedirectHop>(&decision)) {
    redirect_ = std::move(*hop);  // its body is read and dropped, then the next request goes
    return;
  }
  if (auto* refusal = std::get_if<RedirectRefusal>(&decision)) {
    refuse(refusal->code, std::move(refusal->detail));
    ec = asio::error::operation_aborted;
    return;
  }
  auto coding = content_coding(head.headers);
  if (!coding) {
    fail(FailureCode::BadContentEncoding, std::move(coding).error());
    ec = asio::error::operation_aborted;
    return;
  }
  if (*coding != ContentCoding::Identity) decoder_ = std::make_unique<ContentDecoder>(*coding);
  drop_coding_headers(head.headers, *coding);  // the sink gets the body as it is handed on
  head_delivered_ = true;
  sink_->on_head(std::exchange(head, ResponseHead{}));
}

void Exchange::on_parsed_body(std::string_view data, boost::beast::error_code& ec) {
  body_bytes_ += data.size();
  if (redirect_ || done_ || data.empty()) return;
  if (paused_) {
    pending_.append(data);
    return;
  }
  if (!hand_on(data)) ec = asio::error::operation_aborted;
}

bool Exchange::hand_on(std::string_view data) {
  if (!decoder_) {
    if (data.empty()) return true;
    if (!offer(data)) return false;
    if (paused_) pending_.assign(data);
    return true;
  }
  for (;;) {
    decoded_.clear();
    if (auto decoded = decoder_->decode(data, decoded_, kDecodedSlice); !decoded) {
      fail(FailureCode::BadContentEncoding, std::move(decoded).error());
      return false;
    }
    if (decoded_.empty()) return true;  // all taken in, nothing handed out yet
    const bool more = decoded_.size() == kDecodedSlice;  // the decoder may hold more
    if (!offer(decoded_)) return false;
    if (paused_) {
      pending_.assign(data);  // still compressed; decoded_ waits for the resume
      return true;
    }
    decoded_.clear();
    if (!more) return true;
  }
}

bool Exchange::offer(std::string_view data) {
  switch (sink_->on_data(data)) {
    case ResponseSink::Intake::Taken:
      return true;
    case ResponseSink::Intake::Paused:
      paused_ = true;
      return true;
    case ResponseSink::Intake::TooLarge:
      fail(FailureCode::FilesizeExceeded, fmt::format("response body larger than {} bytes", kMaxWholeBodyBytes));
      return false;
    case ResponseSink::Intake::OverCeiling:
      fail(FailureCode::OutOfMemory,
           fmt::format("whole answers in flight would hold more than {} bytes together",
                       core_->settings.whole_bodies ? core_->settings.whole_bodies->limit() : kMaxWholeBodyBytes));
      return false;
  }
  return true;
}

void Exchange::resume() {
  if (done_ || !paused_) return;
  paused_ = false;
  if (!decoded_.empty()) {
    if (!offer(decoded_) || paused_) return;
    decoded_.clear();
  }
  // Offered again as one piece; what the sink refuses this time goes back to pending_.
  std::string rest;
  rest.swap(pending_);
  if (!hand_on(rest) || paused_) return;
  if (message_complete_) {
    complete();
    return;
  }
  process();
}

void Exchange::follow(RedirectHop hop) {
  url_ = std::move(hop.url);
  as_get_ = hop.as_get;
  send_credentials_ = hop.send_credentials;
  ++redirects_;
  retried_ = false;
  connected_ = false;
  begin_hop();
}

void Exchange::retry() {
  retried_ = true;
  drop_connection(false);
  parser_.reset();
  any_bytes_ = false;
  connect_fresh();
}

void Exchange::drop_connection(bool reusable) {
  if (!conn_) return;
  if (reusable) {
    core_->pool->release(conn_);
  } else {
    core_->pool->close(conn_);
  }
  conn_.reset();
  ++generation_;
}

void Exchange::complete() {
  if (decoder_ && !decoder_->complete()) {
    fail(FailureCode::BadContentEncoding, "the compressed answer ended before its compressed data did");
    return;
  }
  const auto self = shared_from_this();  // leaving the deadline list may drop the last owner
  done_ = true;
  stop_timers();
  drop_connection(reusable_);
  sink_->on_finish(std::nullopt);
}

void Exchange::fail(FailureCode code, std::string detail) { end_with(TransferFailure{code, std::move(detail)}); }

void Exchange::refuse(FailureCode code, std::string detail) {
  TransferFailure failure{code, std::move(detail)};
  failure.refused = true;
  end_with(std::move(failure));
}

void Exchange::end_with(TransferFailure failure) {
  if (done_) return;
  const auto self = shared_from_this();
  done_ = true;
  stop_timers();
  if (resolver_) resolver_->cancel();
  drop_connection(false);
  failure.connected = connected_;
  failure.head_received = head_delivered_;
  ClientError error = make_transfer_error(request_.url, failure);
  if (head_delivered_) {
    sink_->on_finish(std::move(error));
  } else {
    sink_->on_failure(std::move(error));
  }
}

void Exchange::cancel() {
  if (done_) return;
  const auto self = shared_from_this();
  done_ = true;
  stop_timers();
  if (resolver_) resolver_->cancel();
  drop_connection(false);
  sink_->on_cancel(make_transfer_error(
      request_.url,
      TransferFailure{FailureCode::AbortedByCallback, "the call was cancelled", connected_, head_delivered_}));
}

void Exchange::stop_timers() {
  if (listed_) {
    listed_ = false;
    core_->deadlines->remove(deadline_entry_);
  }
  if (connect_timer_armed_) {
    connect_timer_armed_ = false;
    connect_timer_.cancel();
  }
}

// Only a fresh connection has its own timer, for the connect time-out; the total time-out is the
// client's deadline list's.
void Exchange::arm_connect_timer() {
  connect_timer_armed_ = true;
  connect_timer_.expires_at(connect_deadline_);
  connect_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->done_) return;
    self->connect_timer_armed_ = false;
    if (self->connecting_ && Clock::now() >= self->connect_deadline_) {
      self->fail(FailureCode::OperationTimedOut,
                 fmt::format("Connection timed out after {} milliseconds", self->elapsed_ms()));
    }
  });
}

void Exchange::on_deadline() {
  if (done_) return;
  if (connecting_) {
    fail(FailureCode::OperationTimedOut, fmt::format("Connection timed out after {} milliseconds", elapsed_ms()));
  } else if (const auto length = parser_ ? parser_->declared_length() : std::nullopt) {
    fail(FailureCode::OperationTimedOut,
         fmt::format("Operation timed out after {} milliseconds with {} out of {} bytes received", elapsed_ms(),
                     body_bytes_, *length));
  } else {
    fail(FailureCode::OperationTimedOut,
         fmt::format("Operation timed out after {} milliseconds with {} bytes received", elapsed_ms(), body_bytes_));
  }
}

std::string Exchange::elapsed_ms() const {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
}

}  // namespace korvalin::http_client
