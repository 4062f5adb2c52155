#pragma once
// The HTTP/1.1 server side of a connection as bytes in and bytes out, with no socket, timer or
// event loop: received bytes come back as what they mean (a request head, a complete request,
// a refusal), and answers come back as the bytes to send. Every rule of the wire lives here:
// the target, the transfer coding, the limits, keep-alive, HEAD, 100-continue, the response
// head and chunk framing. The session around it only moves bytes, so all of that can be tested
// and fuzzed with plain strings.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/body_budget.h"
#include "http/gather_buffer.h"
#include "http/http_types.h"
#include "http/limits.h"
#include "http/request_parser.h"

namespace korvalin::http {

// One connection's codec; requests are taken one at a time, each answered before the next.
class Http1Codec {
 public:
  // Request bodies draw on `budget`, shared with the other connections.
  explicit Http1Codec(BodyBudget& budget = BodyBudget::process()) : budget_(budget) {}

  enum class Event {
    NeedMore,  // everything given was taken; the request needs more bytes
    HeadDone,  // the head is complete and a body follows; see expects_continue()
    Request,   // a request is complete: take_request(), then answer it before feeding more
    Refused,   // the bytes are no request we serve: send encode_refusal(), then close
  };
  struct Step {
    Event event;
    std::size_t consumed;  // bytes taken from the front of the input
  };

  // Takes bytes from the front of `data`, which is what was received and not yet consumed.
  // A step stops at its event, so bytes of a pipelined request may be left for the next call.
  // After Refused, or once the answer closes the connection, nothing more is taken.
  // NeedMore never leaves kMaxHeaderBytes or more unconsumed: a request whose framing would
  // need that much held back is refused instead, so the caller's buffer stays bounded.
  Step receive(std::string_view data);

  // After HeadDone: the client waits for "100 Continue" before it sends the body.
  bool expects_continue() const { return expects_continue_; }
  // After Request. A body over kMaxBodyBytes is not kept but flagged, and the connection
  // closes after the answer.
  Request take_request() { return std::move(request_); }
  // After Refused: 400 for a malformed request or a chunk-size line over kMaxChunkLineBytes,
  // 431 for a head, or a last chunk with its trailer fields, over kMaxHeaderBytes, 503 for a
  // body that found the process-wide budget for request bodies spent (the rest of it is not
  // read).
  int refusal_status() const { return refusal_status_; }
  // Whether the connection ends once the current answer has been sent.
  bool closes_after_answer() const { return close_after_ || !keep_alive_ || stopping_; }
  // No byte of a next request has been taken: the connection is idle between requests (the
  // caller's unparsed input aside).
  bool between_requests() const {
    return state_ == State::Idle || state_ == State::Answering || (state_ == State::Head && head_bytes_ == 0);
  }
  // The head is taken and body bytes are awaited.
  bool receiving_body() const { return state_ == State::Body; }
  // The server is stopping: the answer to the current request, or to the one being received,
  // says `connection: close` and is the connection's last.
  void stop_after_answer() { stopping_ = true; }

  // The output side. Each call appends to `out`; body bytes are referenced, not copied.
  void encode_continue(GatherBuffer& out) const;
  void encode_refusal(GatherBuffer& out) const;
  // The head of the answer to the current request and, for a body held whole, the body (left
  // out for HEAD). Returns true when a streamed body is to follow through encode_chunk and
  // encode_end; false when the answer is complete, the stream of a HEAD answer included.
  bool encode_response(const Response& response, GatherBuffer& out);
  // A piece of a streamed body: a chunk, or the bytes as they are for HTTP/1.0, whose body ends
  // with the connection. Empty data adds nothing (an empty chunk would end the body).
  void encode_chunk(std::string_view data, GatherBuffer& out) const;
  // The end of a streamed body: the last chunk; nothing for HTTP/1.0.
  void encode_end(GatherBuffer& out) const;

  // What encode_ready() stopped at.
  enum class Ready {
    Full,     // kWriteBatchBytes or more are in `out`: write them, then call again
    Waiting,  // the source answered NotReady and keeps its wake: write what is in `out`, if any
    End,      // the body is complete and its end is framed
    Error,    // the source failed or threw: write what is in `out`, then close without the end
  };
  // Pulls every item of a streamed body that is ready and frames each chunk as encode_chunk
  // does, so that one write carries them all; an item that comes alone is framed alone, at
  // once. Call it only while no write is under way: that keeps the source at the client's pace.
  // `make_wake()` gives the wake-up handed to each pull.
  template <class MakeWake>
  Ready encode_ready(BodySource& source, MakeWake&& make_wake, GatherBuffer& out) const {
    while (out.size() < kWriteBatchBytes) {
      BodyItem item;
      try {
        item = source.pull(make_wake());
      } catch (...) {
        return Ready::Error;
      }
      switch (item.kind) {
        case BodyItem::Kind::Chunk:
          encode_owned_chunk(std::move(item.data), out);
          break;
        case BodyItem::Kind::End:
          encode_end(out);
          return Ready::End;
        case BodyItem::Kind::NotReady:
          return Ready::Waiting;
        case BodyItem::Kind::Error:
          return Ready::Error;
      }
    }
    return Ready::Full;
  }

 private:
  enum class State { Idle, Head, Body, Answering, Ended };

  // encode_chunk for bytes handed over: `out` keeps them.
  void encode_owned_chunk(std::string data, GatherBuffer& out) const;

  void begin_request();
  Step receive_head(std::string_view data);
  Step on_head(std::size_t consumed);
  Step receive_body(std::string_view data);
  Step receive_chunked(std::string_view data);
  Step complete(std::size_t consumed);
  Step refuse(int status, std::size_t consumed);

  BodyBudget& budget_;
  State state_ = State::Idle;
  // One per request, as Beast's parser cannot be reused; none between requests, so that an idle
  // connection does not carry its size.
  std::unique_ptr<RequestParser> parser_;
  Request request_;
  bool keep_alive_ = true;
  bool http10_ = false;
  bool head_request_ = false;
  bool close_after_ = false;
  bool stopping_ = false;  // for the whole connection, unlike close_after_
  bool expects_continue_ = false;
  bool in_trailers_ = false;    // the last chunk's line is in; its trailer fields are awaited
  std::size_t head_bytes_ = 0;  // of the current head, taken by earlier calls
  int refusal_status_ = 0;
};

// Appends "HTTP/1.1 <status> <reason>\r\n", the handler's headers, then content-length (when
// given) or transfer-encoding: chunked, connection: close when closing, and the blank line.
void http1_head(const Response& response, std::optional<std::size_t> content_length, bool chunked,
                bool close, std::string& out);

}  // namespace korvalin::http
