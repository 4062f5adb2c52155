/*
 * Carries one call through each of its requests. For each request it takes a pooled or fresh
 * connection (resolve, connect, CONNECT tunnel, TLS handshake), writes the request and feeds the
 * answer through the codec. It then follows a redirect or relays the body to the sink, decoded
 * when compressed. Each asynchronous handler carries the generation it started under, and stale()
 * drops it once conn_ has been replaced or the call is done. The call ends through complete,
 * end_with or cancel; end_with and cancel do nothing once the phase is Done, and each of the three
 * leaves the deadline list, stops the connect timer and gives up the connection.
 */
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

#include "http_client/client_error_builder.h"
#include "http_client/content_decoder.h"

namespace korvalin::http_client {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Turns a seconds setting into a duration. Zero means no limit and, like any value above kCap,
// becomes kCap (ten years, 315,360,000 s), so adding it to now cannot overflow the clock.
std::chrono::steady_clock::duration seconds(std::uint64_t secs) {
  // Far enough to mean "never" without overflowing the clock.
  constexpr std::uint64_t kCap = 10ULL * 365 * 24 * 3600;
  return std::chrono::seconds(secs == 0 || secs > kCap ? kCap : secs);
}

// Returns the value of the first header whose name equals name byte for byte, or nullopt.
std::optional<std::string_view> find_field(const ResponseHead& head, std::string_view name) {
  for (const auto& [field, value] : head.headers) {
    if (field == name) return std::string_view(value);
  }
  return std::nullopt;
}

}  // namespace

// first_url_ is declared before url_, so it copies url before url_ moves from it; connect_timer_
// may use core_ because core_ is declared first.
Exchange::Exchange(std::shared_ptr<ClientCore> core, Request request, Url url,
                   std::shared_ptr<ResponseSink> sink)
    : core_(std::move(core)),
      request_(std::move(request)),
      first_url_(url),
      url_(std::move(url)),
      sink_(std::move(sink)),
      connect_timer_(core_->executor) {}

void Exchange::start() {
  // Returns at once if the call already ended, for example when it was cancelled before it
  // started.
  if (phase_ == Phase::Done) return;
  start_ = Clock::now();
  // The total deadline is counted from here and covers every hop of the call, redirects and a
  // second sending included.
  deadline_ = start_ + seconds(core_->settings.total_timeout_secs);
  deadline_entry_ = core_->deadlines->add(deadline_, shared_from_this());
  listed_ = true;
  begin_hop();
}

const Url& Exchange::peer() const {
  // Through an HTTP proxy the socket goes to the proxy, for a CONNECT tunnel as well as for a
  // plain request.
  return route_.kind == ProxyRoute::Kind::Http ? route_.proxy : url_;
}

void Exchange::begin_hop() {
  phase_ = Phase::Connecting;
  route_ = proxy_for(url_, core_->proxy_env);
  if (route_.kind == ProxyRoute::Kind::Unsupported) {
    fail(FailureCode::CouldntConnect, fmt::format("Unsupported proxy scheme for '{}'", route_.shown));
    return;
  }
  // The pool key names where a connection leads. Plain http through a proxy becomes "proxy via "
  // plus the proxy's host, port and authorization, so plain requests through that proxy with the
  // same credentials share connections, while an https tunnel keeps its target in the key.
  key_ = url_.scheme + "://" + url_.host_port();
  if (route_.kind == ProxyRoute::Kind::Http) {
    // Plain requests through a proxy share its connections whatever their host; tunnels do not.
    if (!url_.https()) key_ = "proxy";
    key_ += " via " + route_.proxy.host_port() + " " + route_.proxy_authorization;
  }
  // A pooled connection needs no connect and no handshake; the generation bump makes handlers of
  // the previous conn_ stale.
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
  phase_ = Phase::Connecting;
  conn_ = core_->pool->create(key_);
  // Handlers below capture this generation; a later retry or drop bumps it, and they then return
  // without acting.
  const std::uint64_t generation = ++generation_;
  connect_deadline_ = Clock::now() + seconds(core_->settings.connect_timeout_secs);
  // Arms its own timer only when the connect limit runs out before the total one; otherwise the
  // deadline list covers it, reporting a connect time-out while Connecting.
  if (connect_deadline_ < deadline_) arm_connect_timer();

  const Url& target = peer();
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(target.host, ec);
  // A host that parses as an IP address is connected to directly, with no resolver.
  if (!ec) {
    conn_->socket().async_connect(tcp::endpoint(address, target.port),
                                  [self = shared_from_this(), generation](const error_code& e) {
                                    self->on_connected(e, generation);
                                  });
    return;
  }
  resolver_.emplace(core_->executor);
  resolver_->async_resolve(target.host, std::to_string(target.port),
                           [self = shared_from_this(), generation](const error_code& e,
                                                                   const tcp::resolver::results_type& results) {
                             self->on_resolved(e, results, generation);
                           });
}

void Exchange::on_resolved(const error_code& ec, const tcp::resolver::results_type& results,
                           std::uint64_t generation) {
  if (stale(generation)) return;
  if (ec) {
    // The failure code and message say whether the unresolved name was the proxy's or the
    // server's.
    const bool proxy = route_.kind == ProxyRoute::Kind::Http;
    fail(proxy ? FailureCode::CouldntResolveProxy : FailureCode::CouldntResolveHost,
         fmt::format("Could not resolve {}: {}", proxy ? "proxy" : "host", peer().host));
    return;
  }
  asio::async_connect(conn_->socket(), results,
                      [self = shared_from_this(), generation](const error_code& e, const tcp::endpoint&) {
                        self->on_connected(e, generation);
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
  // Idle time and probe interval both take keepalive_secs, capped at 32768 seconds so the value
  // fits an int.
  const int keepalive = static_cast<int>(std::min<std::uint64_t>(core_->settings.keepalive_secs, 1U << 15));
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &keepalive, sizeof keepalive);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &keepalive, sizeof keepalive);

  // https through an HTTP proxy first asks for a CONNECT tunnel and runs TLS inside it; plain
  // http, proxied or not, is ready at once.
  if (route_.kind == ProxyRoute::Kind::Http && url_.https()) {
    open_tunnel(generation);
  } else if (url_.https()) {
    start_tls(generation);
  } else {
    ready();
  }
}

void Exchange::open_tunnel(std::uint64_t generation) {
  // The CONNECT head is built in the connection's scratch string, whose bytes must stay valid
  // until the write completes.
  std::string& head = conn_->scratch();
  head.clear();
  encode_connect_head(url_.host_port(), route_.proxy_authorization, head);
  conn_->write(asio::buffer(head), [self = shared_from_this(), generation](const error_code& ec) {
    self->on_tunnel_asked(ec, generation);
  });
}

void Exchange::on_tunnel_asked(const error_code& ec, std::uint64_t generation) {
  if (stale(generation)) return;
  if (ec) {
    fail(FailureCode::SendError, "Send failure: " + ec.message());
    return;
  }
  tunnel_.emplace();
  tunnel_->skip(true);  // an answer to CONNECT has no body
  http::async_read_header(conn_->socket(), conn_->buffer(), *tunnel_,
                          [self = shared_from_this(), generation](const error_code& e, std::size_t) {
                            self->on_tunnel_answer(e, generation);
                          });
}

void Exchange::on_tunnel_answer(const error_code& ec, std::uint64_t generation) {
  if (stale(generation)) return;
  if (ec) {
    fail(FailureCode::RecvError, "Proxy CONNECT aborted: " + ec.message());
    return;
  }
  // Only a 2xx answer opens the tunnel; the parser is dropped either way, as nothing more is read
  // from it.
  const unsigned status = tunnel_->get().result_int();
  tunnel_.reset();
  if (status < 200 || status > 299) {
    fail(FailureCode::RecvError, fmt::format("CONNECT tunnel failed, response {}", status));
    return;
  }
  start_tls(generation);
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
  // make_address succeeding means the host is an IP literal, which prepare_tls_stream is told
  // through its last argument.
  asio::ip::make_address(url_.host, ec);
  if (!prepare_tls_stream(stream, url_.host, !ec)) {
    fail(FailureCode::SslConnectError, "failed to set the TLS host name");
    return;
  }
  stream.async_handshake(asio::ssl::stream_base::client,
                         [self = shared_from_this(), generation](const error_code& e) {
                           self->on_handshake(e, generation);
                         });
}

void Exchange::on_handshake(const error_code& ec, std::uint64_t generation) {
  if (stale(generation)) return;
  if (ec) {
    bool verification = false;
    // describe_tls_failure sets verification, which picks PeerFailedVerification over
    // SslConnectError.
    std::string detail = describe_tls_failure(*conn_->tls(), ec, url_.host, verification);
    fail(verification ? FailureCode::PeerFailedVerification : FailureCode::SslConnectError, std::move(detail));
    return;
  }
  ready();
}

void Exchange::ready() {
  phase_ = Phase::Awaiting;
  // The connection reports its reads to this call from now on, before the request goes out.
  conn_->set_listener(shared_from_this());
  send_request();
}

void Exchange::send_request() {
  request_written_ = false;
  const bool proxied_plain = route_.kind == ProxyRoute::Kind::Http && !url_.https();
  // The request carries the body as a POST unless a redirect turned the call into a GET.
  const bool with_body = !as_get_;
  std::string& head = conn_->scratch();
  // The codec writes the head into scratch. A plain request through a proxy carries the proxy's
  // authorization; a tunnelled one already sent it with CONNECT.
  codec_.begin(OutgoingRequest{with_body ? OutgoingRequest::Method::Post : OutgoingRequest::Method::Get, url_,
                               request_, proxied_plain,
                               proxied_plain ? std::string_view(route_.proxy_authorization) : std::string_view(),
                               send_credentials_},
               head);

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
    // may_send_again decides whether a reused connection's failed write is sent once more on a
    // fresh one, from whether the connection was reused, whether this request was already resent
    // and whether any answer byte came.
    if (may_send_again(reused_, sent_again_, codec_.any_bytes())) {
      retry();
      return;
    }
    fail(FailureCode::SendError, "Send failure: " + ec.message());
    return;
  }
  request_written_ = true;
  conn_->read();  // a pooled connection has its read outstanding already
}

void Exchange::on_read(const error_code& ec) {
  if (phase_ == Phase::Done || !conn_) return;
  if (!ec) {
    process();
    return;
  }
  // An aborted read is ignored and ends nothing.
  if (ec == asio::error::operation_aborted) return;
  if (may_send_again(reused_, sent_again_, codec_.any_bytes())) {
    retry();
    return;
  }
  // EOF, or a TLS stream cut without close_notify, counts as a clean end, so the codec may finish
  // a body delimited by the close; such a connection is never reused.
  const bool clean = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
  const ClientCodec::Step step = codec_.end_of_input(clean, ec.message());
  if (step.event == ClientCodec::Event::Done) {
    on_message_done(false);
    return;
  }
  end_with(codec_.failure());
}

void Exchange::process() {
  // The loop stops when the phase leaves the receiving ones (Paused among them, so nothing more is
  // read until the sink takes its piece) or when conn_ changes.
  std::shared_ptr<Connection> conn = conn_;  // a step may let go of conn_ meanwhile
  boost::beast::flat_buffer& buffer = conn->buffer();
  while (receiving() && conn_ == conn) {
    const asio::mutable_buffer bytes = buffer.data();
    const ClientCodec::Step step = codec_.receive({static_cast<char*>(bytes.data()), bytes.size()});
    // Consuming moves no byte: a body piece stays readable until the next read.
    buffer.consume(step.consumed);
    switch (step.event) {
      case ClientCodec::Event::NeedMore:
        // Only NeedMore asks the connection for more bytes; Done and Fail leave without a read.
        conn->read();
        return;
      case ClientCodec::Event::Interim:
        // An interim 1xx head is passed over; the codec goes on to the final one.
        break;
      case ClientCodec::Event::Head:
        on_head();
        break;
      case ClientCodec::Event::Body:
        on_body(step.body);
        break;
      case ClientCodec::Event::Done:
        on_message_done(step.reusable);
        return;
      case ClientCodec::Event::Fail:
        end_with(codec_.failure());
        return;
    }
  }
}

void Exchange::on_head() {
  ResponseHead& head = codec_.head();
  const RedirectState state{first_url_, url_, as_get_, redirects_, core_->settings.max_redirects};
  // The redirect decision comes first, so a redirect's content-encoding is never checked and its
  // body never decoded.
  RedirectDecision decision = decide_redirect(head.status, find_field(head, "location"), state);
  if (auto* hop = std::get_if<RedirectHop>(&decision)) {
    redirect_ = std::move(*hop);
    phase_ = Phase::Redirecting;  // its body is read and dropped, then the next request goes
    return;
  }
  if (auto* refusal = std::get_if<RedirectRefusal>(&decision)) {
    refuse(refusal->code, std::move(refusal->detail));
    return;
  }
  auto coding = content_coding(head.headers);
  if (!coding) {
    fail(FailureCode::BadContentEncoding, std::move(coding).error());
    return;
  }
  // Identity needs no decoder; with decoder_ null, hand_on passes the body bytes straight to the
  // sink.
  if (*coding != ContentCoding::Identity) decoder_ = std::make_unique<ContentDecoder>(*coding);
  drop_coding_headers(head.headers, *coding);  // the sink gets the body as it is handed on
  phase_ = Phase::Relaying;
  sink_->on_head(std::move(head));
}

void Exchange::on_body(std::string_view data) {
  if (phase_ != Phase::Relaying) return;  // a redirect's body is dropped
  hand_on(data);
}

void Exchange::on_message_done(bool reusable) {
  // Only a Redirecting message leads to another request; its connection is released or closed
  // before the next hop looks for one.
  if (phase_ != Phase::Redirecting) {
    complete(reusable);
    return;
  }
  RedirectHop hop = std::move(redirect_);
  drop_connection(reusable);
  follow(std::move(hop));
}

bool Exchange::hand_on(std::string_view data) {
  if (!decoder_) {
    // An empty piece is not offered.
    if (data.empty()) return true;
    if (!offer(data)) return false;
    // A refused piece is kept whole in pending_ for resume.
    if (phase_ == Phase::Paused) pending_.assign(data);
    return true;
  }
  for (;;) {
    decoded_.clear();
    // decode advances data past what it read and appends at most kDecodedSlice bytes.
    if (auto decoded = decoder_->decode(data, decoded_, kDecodedSlice); !decoded) {
      fail(FailureCode::BadContentEncoding, std::move(decoded).error());
      return false;
    }
    if (decoded_.empty()) return true;  // all taken in, nothing handed out yet
    // A full slice means the decoder may hold more output even with data used up, so the loop runs
    // again. For example, 16384 bytes out loops; 5000 bytes out means all input was taken, and the
    // call returns.
    const bool more = decoded_.size() == kDecodedSlice;  // the decoder may hold more
    if (!offer(decoded_)) return false;
    if (phase_ == Phase::Paused) {
      pending_.assign(data);  // still compressed; decoded_ waits for the resume
      return true;
    }
    decoded_.clear();
    if (!more) return true;
  }
}

bool Exchange::offer(std::string_view data) {
  // Taken and Paused both count as success; TooLarge and OverCeiling fail the call.
  switch (sink_->on_data(data)) {
    case ResponseSink::Intake::Taken:
      return true;
    case ResponseSink::Intake::Paused:
      phase_ = Phase::Paused;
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
  if (phase_ != Phase::Paused) return;
  phase_ = Phase::Relaying;
  // The decoded piece refused last time goes first, ahead of the compressed bytes still in
  // pending_, which keeps the body in order.
  if (!decoded_.empty()) {
    if (!offer(decoded_) || phase_ != Phase::Relaying) return;
    decoded_.clear();
  }
  // Offered again as one piece; what the sink refuses this time goes back to pending_.
  std::string rest;
  // pending_ is swapped out so that hand_on can refill it if the sink refuses again.
  rest.swap(pending_);
  if (!hand_on(rest) || phase_ != Phase::Relaying) return;
  process();  // the rest of the answer, its end included, is still in the connection
}

void Exchange::follow(RedirectHop hop) {
  url_ = std::move(hop.url);
  // Resetting sent_again_ lets each hop be sent again once; redirects_ is checked against
  // max_redirects through the RedirectState built in on_head.
  as_get_ = hop.as_get;
  send_credentials_ = hop.send_credentials;
  ++redirects_;
  sent_again_ = false;
  begin_hop();
}

void Exchange::retry() {
  // The second sending always goes on a fresh connection, never a pooled one; the old connection
  // is closed.
  sent_again_ = true;
  drop_connection(false);
  connect_fresh();
}

void Exchange::drop_connection(bool reusable) {
  if (!conn_) return;
  // Returned to the pool only when the codec found it reusable and the whole request had gone out.
  if (reusable && request_written_) {
    core_->pool->release(conn_);
  } else {
    core_->pool->close(conn_);
  }
  conn_.reset();
  // Handlers still pending on the released or closed connection now find their generation stale.
  ++generation_;
}

void Exchange::complete(bool reusable) {
  // A body that ended before its gzip member or deflate stream did fails instead of finishing.
  if (decoder_ && !decoder_->complete()) {
    fail(FailureCode::BadContentEncoding, "the compressed answer ended before its compressed data did");
    return;
  }
  const auto self = shared_from_this();  // leaving the deadline list may drop the last owner
  phase_ = Phase::Done;
  stop_timers();
  drop_connection(reusable);
  sink_->on_finish(std::nullopt);
}

void Exchange::fail(FailureCode code, std::string detail) { end_with(TransferFailure{code, std::move(detail)}); }

void Exchange::refuse(FailureCode code, std::string detail) {
  TransferFailure failure{code, std::move(detail)};
  failure.refused = true;
  end_with(std::move(failure));
}

void Exchange::end_with(TransferFailure failure) {
  if (phase_ == Phase::Done) return;
  const auto self = shared_from_this();
  // connected holds from Awaiting on, for a pooled connection too; head_received holds only once
  // the final head reached the sink.
  failure.connected = phase_ != Phase::Connecting;
  failure.head_received = phase_ == Phase::Relaying || phase_ == Phase::Paused;
  phase_ = Phase::Done;
  stop_timers();
  if (resolver_) resolver_->cancel();
  drop_connection(false);
  ClientError error = make_transfer_error(request_.url, failure);
  // Once the sink has the head, the failure ends the body through on_finish; before that it is
  // reported through on_failure.
  if (failure.head_received) {
    sink_->on_finish(std::move(error));
  } else {
    sink_->on_failure(std::move(error));
  }
}

void Exchange::cancel() {
  if (phase_ == Phase::Done) return;
  const auto self = shared_from_this();
  const bool connected = phase_ != Phase::Connecting;
  // Marks connected and head_received by the same phase rules as end_with, then reports through
  // on_cancel with AbortedByCallback.
  const bool head_received = phase_ == Phase::Relaying || phase_ == Phase::Paused;
  phase_ = Phase::Done;
  stop_timers();
  if (resolver_) resolver_->cancel();
  drop_connection(false);
  sink_->on_cancel(make_transfer_error(
      request_.url, TransferFailure{FailureCode::AbortedByCallback, "the call was cancelled", connected, head_received}));
}

void Exchange::stop_timers() {
  // listed_ keeps the entry from being erased twice, since erasing through an iterator already
  // erased is undefined.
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
    // A wait cancelled by stop_timers, or by a later expires_at, returns on its error code; the
    // call fails only if it is still Connecting and the connect deadline has passed.
    if (ec || self->phase_ == Phase::Done) return;
    self->connect_timer_armed_ = false;
    if (self->phase_ == Phase::Connecting && Clock::now() >= self->connect_deadline_) {
      self->fail(FailureCode::OperationTimedOut,
                 fmt::format("Connection timed out after {} milliseconds", self->elapsed_ms()));
    }
  });
}

void Exchange::on_deadline() {
  if (phase_ == Phase::Done) return;
  // While Connecting, the total limit reads as a connect time-out; later the message counts the
  // body bytes received, out of the declared length when there is one.
  if (phase_ == Phase::Connecting) {
    fail(FailureCode::OperationTimedOut, fmt::format("Connection timed out after {} milliseconds", elapsed_ms()));
  } else if (const auto length = codec_.declared_length()) {
    fail(FailureCode::OperationTimedOut,
         fmt::format("Operation timed out after {} milliseconds with {} out of {} bytes received", elapsed_ms(),
                     codec_.body_bytes(), *length));
  } else {
    fail(FailureCode::OperationTimedOut, fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                                                     elapsed_ms(), codec_.body_bytes()));
  }
}

std::string Exchange::elapsed_ms() const {
  // Counted from start_, so it spans every hop of the call.
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
}

}  // namespace korvalin::http_client
