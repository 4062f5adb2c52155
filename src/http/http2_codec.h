#pragma once
// The server side of HTTP/2 without any I/O: it owns the nghttp2 session and the streams of one
// connection, turns received bytes into complete requests and answers into bytes to send. The
// owner moves the bytes over its socket, runs the handler, keeps the timers, and calls in on one
// thread at a time; so every rule of the protocol side (limits, framing, backpressure, resets) can be
// driven and checked without a socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body_budget.h"
#include "http/http_types.h"
#include "http/limits.h"
#include "util/result.h"

struct nghttp2_session;

namespace korvalin::http {

class Http2Codec {
 public:
  using Clock = std::chrono::steady_clock;

  // What the codec asks of the connection that owns it. The calls are made from inside
  // receive() or take_output(): they must not call back into the codec nor destroy it.
  class Owner {
   public:
    // The connection's clock; a request's body is timed from when its stream opened, or was
    // given window after waiting for it.
    virtual Clock::time_point now() = 0;
    // A request is complete (its END_STREAM has arrived). The answer comes back later through
    // submit_response(stream_id, ...).
    virtual void on_request(std::int32_t stream_id, Request request) = 0;
    // The `wake` handed to a streamed body's pull: callable once, from any thread, it must lead
    // to resume(stream_id) on the owner's worker.
    virtual std::function<void()> wake_for(std::int32_t stream_id) = 0;
    // The stream of a request handed over by on_request has closed (answered, reset, or with the
    // session). Not called for the streams still open when the codec is destroyed.
    virtual void on_request_closed(std::int32_t stream_id) = 0;

   protected:
    ~Owner() = default;
  };

  // Frames are gathered up to about this much for one socket write, and streamed bodies are
  // pulled for about this much in all until that write completes.
  static constexpr std::size_t kWriteBatch = kWriteBatchBytes;
  // Advertised in SETTINGS and enforced by nghttp2.
  static constexpr std::uint32_t kMaxConcurrentStreams = 256;
  // Request-body bytes held for requests not complete yet, across the connection's streams.
  //
  // Flow control keeps a client under it without refusing anything: every stream may send a
  // small window of its body at first (16 KiB, all 256 streams together half the ceiling), and
  // streams are then admitted in the order they opened, each with a wide window, while their
  // bodies (the declared length, else a whole body) fit in the other half. Body bytes are
  // acknowledged to the connection only once handed over or dropped. So the earliest streams
  // always complete, and the later ones wait for window rather than fill the connection.
  // Granting window to whichever stream sent first would not do: a client interleaving many
  // bodies could fill the connection with bodies none of which is complete, and wait for ever.
  //
  // The ceiling also holds as the bytes arrive, for a client that sends more than its window
  // (nghttp2 takes up to 64 KiB per stream until the client acknowledges the SETTINGS): bytes
  // that would pass it make room by refusing the streams opened after theirs that hold bytes
  // (the latest first), else their own stream is refused; at or past it a new stream is refused
  // at once. Refusals are RST_STREAM REFUSED_STREAM, which a client may retry.
  static constexpr std::size_t kMaxBufferedBodyBytes = 8 << 20;

  // A session with the server SETTINGS already queued for sending. Request bodies draw on
  // `budget` as well, shared with the other connections.
  static Result<std::unique_ptr<Http2Codec>, std::string> create(
      Owner& owner, BodyBudget& budget = BodyBudget::process());

  // Releases every stream's answer and streamed body, and fires the cancel signal of each
  // request still waiting for its answer to go out.
  ~Http2Codec();
  Http2Codec(const Http2Codec&) = delete;
  Http2Codec& operator=(const Http2Codec&) = delete;

  // Bytes read from the client. An error is a broken connection: close it.
  Result<void, std::string> receive(std::string_view bytes);

  // Replaces `out` with the frames ready to send, every stream's together, about kWriteBatch at
  // most; empty when there is nothing to send. Streamed bodies give what they have ready, about
  // kWriteBatch bytes in all, and nothing more until write_completed().
  // An error is a broken connection: close it.
  Result<void, std::string> take_output(std::string& out);

  // The bytes of the last take_output() are on the wire: streamed bodies may be pulled again.
  void write_completed();

  // Answers a request. False when there is nothing to do: the stream was reset or closed
  // meanwhile, or already answered.
  bool submit_response(std::int32_t stream_id, Response response);

  // A deferred streamed body may have an item now (its wake was called). False when the stream
  // was not waiting, or is gone.
  bool resume(std::int32_t stream_id);

  // Ends a stream with RST_STREAM, releasing its streamed body at once. A stream that is gone
  // is left alone.
  void reset(std::int32_t stream_id, std::uint32_t error_code);

  // The server is stopping: queues GOAWAY (NO_ERROR) naming the last stream received, so that
  // the client opens no more; the streams already open are answered, after which
  // should_close() holds.
  void shut_down();

  // The connection is done in both directions: nothing more to read and nothing to write.
  bool should_close() const;

  // Some request is open, being answered or streaming; the idle timer waits while this holds.
  bool has_streams() const;

  // When the oldest request that is still incomplete (its END_STREAM not in) will have taken
  // kIdleTimeout since its stream opened or was given window; none when every request is
  // complete. The deadlines only move later: streams open, and are given window, in order.
  std::optional<Clock::time_point> body_deadline() const;
  // Resets, with RST_STREAM CANCEL, every incomplete request whose stream opened (or was given
  // window) kIdleTimeout or longer before `now`, dropping what it had received. Returns how
  // many.
  std::size_t expire_bodies(Clock::time_point now);

  // Request-body bytes held for incomplete requests.
  std::size_t buffered_body_bytes() const { return buffered_; }

 private:
  struct Stream;
  struct Callbacks;  // nghttp2's callbacks, with access to the streams

  Http2Codec(Owner& owner, BodyBudget& budget);
  Stream* find(std::int32_t id);
  void dispatch(Stream& stream);
  void drop_body(Stream& stream);
  void abandon(Stream& stream, std::uint32_t error_code);
  bool make_room(const Stream& stream, std::size_t len);
  void acknowledge(std::size_t bytes);
  void leave_admission(Stream& stream);
  void admit();
  BodyItem pull(Stream& stream);

  Owner& owner_;
  BodyBudget& budget_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::size_t pulled_bytes_ = 0;      // taken from streamed bodies since the last write
  std::vector<std::int32_t> parked_;  // streams waiting for that write to complete
  std::size_t buffered_ = 0;          // body bytes of streams not yet dispatched
  std::size_t reserved_ = 0;          // of kAdmissionRoom, by the admitted streams
};

}  // namespace korvalin::http
