#pragma once
// One call, from its first byte sent to the end of its response body: it takes a pooled
// connection or makes one (resolve, connect, CONNECT tunnel through a proxy, TLS handshake),
// writes the request head and body in one gather write, parses the answer as it arrives and
// hands it to the sink, follows redirects, and sends the request once more on a fresh connection
// when a reused one fails before any byte of the answer. The body is read from the socket only
// as fast as the sink takes it. The total time-out is kept by the client's deadline list; only a
// fresh connection arms a timer of its own, for the connect time-out. Everything runs on the
// client's strand.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http_client/client_core.h"
#include "http_client/client_error_builder.h"
#include "http_client/connection.h"
#include "http_client/content_decoder.h"
#include "http_client/deadline_list.h"
#include "http_client/failure_code.h"
#include "http_client/proxy_env.h"
#include "http_client/redirect.h"
#include "http_client/response_parser.h"
#include "http_client/response_sink.h"
#include "http_client/url.h"

namespace korvalin::http_client {

class Exchange final : public ReadListener,
                       public ResponseParser::Events,
                       public Expiring,
                       public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<ClientCore> core, Request request, Url url, std::shared_ptr<ResponseSink> sink);

  void start();
  // The sink takes data again after refusing some.
  void resume();
  // The caller gave up: the connection is closed and the sink told so.
  void cancel();

  void on_read(const boost::system::error_code& ec) override;
  void on_parsed_head(ResponseHead& head, boost::beast::error_code& ec) override;
  void on_parsed_body(std::string_view data, boost::beast::error_code& ec) override;
  // The total time-out.
  void on_deadline() override;

 private:
  using Clock = std::chrono::steady_clock;

  void begin_hop();
  void connect_fresh();
  void on_connected(const boost::system::error_code& ec, std::uint64_t generation);
  void open_tunnel(std::uint64_t generation);
  void start_tls(std::uint64_t generation);
  void ready();
  void send_request();
  void on_written(const boost::system::error_code& ec, std::uint64_t generation);
  void process();
  // Hands body bytes as they came to the sink, decoded first when the answer is compressed.
  // What the sink refuses is kept (pending_, and decoded_ for a decoded piece) and paused_ set.
  // False when the call failed.
  bool hand_on(std::string_view data);
  // One piece to the sink: false when the call failed, paused_ set when it refused the piece.
  bool offer(std::string_view data);
  // False when the call has moved on (finished, failed or redirected).
  bool message_done();
  void follow(RedirectHop hop);
  void retry();
  void complete();
  void fail(FailureCode code, std::string detail);
  // The answer broke one of the client's rules: the call fails with the detail for its caller.
  void refuse(FailureCode code, std::string detail);
  void end_with(TransferFailure failure);
  void drop_connection(bool reusable);
  void arm_connect_timer();
  void stop_timers();
  bool can_retry() const { return reused_ && !retried_ && !any_bytes_; }
  bool stale(std::uint64_t generation) const { return done_ || generation != generation_; }
  std::string elapsed_ms() const;
  const Url& peer() const;  // where the socket connects: the proxy or the server

  std::shared_ptr<ClientCore> core_;
  Request request_;
  Url first_url_;
  Url url_;
  std::shared_ptr<ResponseSink> sink_;
  ProxyRoute route_;
  std::string key_;
  bool as_get_ = false;
  bool send_credentials_ = true;
  long redirects_ = 0;
  int interims_ = 0;  // interim (1xx) answers taken so far, over every hop

  std::shared_ptr<Connection> conn_;
  std::uint64_t generation_ = 0;  // bumped whenever conn_ changes, so late handlers know
  std::optional<boost::asio::ip::tcp::resolver> resolver_;
  boost::asio::steady_timer connect_timer_;
  bool connect_timer_armed_ = false;
  DeadlineList::Position deadline_entry_;
  bool listed_ = false;  // deadline_entry_ is in the client's deadline list
  Clock::time_point start_;
  Clock::time_point deadline_;
  Clock::time_point connect_deadline_;

  std::optional<boost::beast::http::response_parser<boost::beast::http::empty_body>> tunnel_;
  std::optional<ResponseParser> parser_;
  int status_ = 0;
  std::optional<RedirectHop> redirect_;
  std::string pending_;  // body bytes the sink refused, offered again on resume
  // A compressed answer's decoder, and the decoded piece being offered. Pieces are at most
  // kDecodedSlice bytes, so however much a few compressed bytes unpack to, the call holds no
  // more than one piece beyond what the sink takes.
  static constexpr std::size_t kDecodedSlice = 16 * 1024;
  std::unique_ptr<ContentDecoder> decoder_;
  std::string decoded_;
  std::uint64_t body_bytes_ = 0;

  bool done_ = false;
  bool connecting_ = false;
  bool connected_ = false;       // a connection was ready for the request
  bool head_delivered_ = false;
  bool reused_ = false;
  bool retried_ = false;
  bool any_bytes_ = false;       // some byte of the answer arrived on this connection
  bool paused_ = false;
  bool message_complete_ = false;
  bool reusable_ = false;
};

}  // namespace korvalin::http_client
