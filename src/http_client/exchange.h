#pragma once
// One call, from its first byte sent to the end of its response body: it takes a pooled
// connection or makes one (resolve, connect, CONNECT tunnel through a proxy, TLS handshake),
// writes the request head and body in one gather write, feeds the answer to the client codec as
// it arrives and acts on what the codec makes of it (the head and body to the sink, a redirect
// followed, the connection kept or closed), and sends the request once more on a fresh
// connection when a reused one fails before any byte of the answer. The wire's rules are the
// codec's; this class keeps the sockets, the pool, the timers and the sink. The body is read from
// the socket only as fast as the sink takes it. The total time-out is kept by the client's
// deadline list; only a fresh connection arms a timer of its own, for the connect time-out.
// Everything runs on the client's worker.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http_client/client_codec.h"
#include "http_client/client_core.h"
#include "http_client/client_error_builder.h"
#include "http_client/connection.h"
#include "http_client/content_decoder.h"
#include "http_client/deadline_list.h"
#include "http_client/failure_code.h"
#include "http_client/proxy_env.h"
#include "http_client/redirect.h"
#include "http_client/response_sink.h"
#include "http_client/url.h"

namespace korvalin::http_client {

class Exchange final : public ReadListener, public Expiring, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<ClientCore> core, Request request, Url url, std::shared_ptr<ResponseSink> sink);

  void start();
  // The sink takes data again after refusing some.
  void resume();
  // The caller gave up: the connection is closed and the sink told so.
  void cancel();

  void on_read(const boost::system::error_code& ec) override;
  // The total time-out.
  void on_deadline() override;

 private:
  using Clock = std::chrono::steady_clock;

  // Where the call stands. Each request of the call (a redirect's, a second sending) goes
  // through Connecting (unless its connection comes from the pool) and Awaiting again.
  enum class Phase {
    Connecting,   // resolving, connecting, opening a tunnel, the TLS handshake
    Awaiting,     // a connection is ready: the request goes out, the final head is awaited
    Redirecting,  // the answer sends the call elsewhere: its body is read and dropped
    Relaying,     // the final head is handed on: its body goes to the sink as it comes
    Paused,       // the sink refused a piece: nothing is read until it takes it
    Done,         // finished, failed or cancelled
  };

  void begin_hop();
  void connect_fresh();
  void on_resolved(const boost::system::error_code& ec, const boost::asio::ip::tcp::resolver::results_type& results,
                   std::uint64_t generation);
  void on_connected(const boost::system::error_code& ec, std::uint64_t generation);
  void open_tunnel(std::uint64_t generation);
  void on_tunnel_asked(const boost::system::error_code& ec, std::uint64_t generation);
  void on_tunnel_answer(const boost::system::error_code& ec, std::uint64_t generation);
  void start_tls(std::uint64_t generation);
  void on_handshake(const boost::system::error_code& ec, std::uint64_t generation);
  void ready();
  void send_request();
  void on_written(const boost::system::error_code& ec, std::uint64_t generation);
  // Feeds the received bytes to the codec and acts on each step, until it needs more.
  void process();
  void on_head();
  void on_body(std::string_view data);
  void on_message_done(bool reusable);
  // Hands body bytes as they came to the sink, decoded first when the answer is compressed.
  // What the sink refuses is kept (pending_, and decoded_ for a decoded piece) and the call
  // paused. False when the call failed.
  bool hand_on(std::string_view data);
  // One piece to the sink: false when the call failed; the call is paused when it refused it.
  bool offer(std::string_view data);
  void follow(RedirectHop hop);
  void retry();
  void complete(bool reusable);
  void fail(FailureCode code, std::string detail);
  // The answer broke one of the client's rules: the call fails with the detail for its caller.
  void refuse(FailureCode code, std::string detail);
  void end_with(TransferFailure failure);
  void drop_connection(bool reusable);
  void arm_connect_timer();
  void stop_timers();
  bool stale(std::uint64_t generation) const { return phase_ == Phase::Done || generation != generation_; }
  bool receiving() const {
    return phase_ == Phase::Awaiting || phase_ == Phase::Redirecting || phase_ == Phase::Relaying;
  }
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
  Phase phase_ = Phase::Connecting;
  ClientCodec codec_;

  std::shared_ptr<Connection> conn_;
  std::uint64_t generation_ = 0;  // bumped whenever conn_ changes, so late handlers know
  bool reused_ = false;           // conn_ came from the pool
  bool sent_again_ = false;       // this request went out a second time, on a fresh connection
  // The request is written whole on conn_. An answer may come before that (an upstream that
  // answers without reading the body); the connection then goes back to no pool, as the rest of
  // the body would be taken for the next request's start.
  bool request_written_ = false;
  std::optional<boost::asio::ip::tcp::resolver> resolver_;
  boost::asio::steady_timer connect_timer_;
  bool connect_timer_armed_ = false;
  DeadlineList::Position deadline_entry_;
  bool listed_ = false;  // deadline_entry_ is in the client's deadline list
  Clock::time_point start_;
  Clock::time_point deadline_;
  Clock::time_point connect_deadline_;

  std::optional<boost::beast::http::response_parser<boost::beast::http::empty_body>> tunnel_;
  RedirectHop redirect_;  // Redirecting: where the call goes next
  std::string pending_;   // body bytes the sink refused, offered again on resume
  // A compressed answer's decoder, and the decoded piece being offered. Pieces are at most
  // kDecodedSlice bytes, so however much a few compressed bytes unpack to, the call holds no
  // more than one piece beyond what the sink takes.
  static constexpr std::size_t kDecodedSlice = 16 * 1024;
  std::unique_ptr<ContentDecoder> decoder_;
  std::string decoded_;
};

}  // namespace korvalin::http_client
