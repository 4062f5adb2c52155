#pragma once
// The client side of one HTTP/1.1 call as bytes out and bytes in, with no socket, timer or event
// loop: the request head is written into a string, and the answer's bytes come back as what they
// mean, one step at a time (an interim answer, the final head, a piece of the body, the end, or
// a failure). Every rule of the wire the client keeps lives here: the head's fields and the
// body's length, the 32 KiB head limit, at most kMaxInterimAnswers interim answers, only 200 to
// 599 as a final status, no body after HEAD, 204 or 304, chunked, Content-Length and
// close-delimited bodies, whether the connection may be kept, and what a close of the connection
// means at each point of the answer. The exchange around it moves bytes, connects, follows
// redirects and hands the body on; all of the above can be tested and fuzzed with plain strings.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http_client/client.h"
#include "http_client/client_error_builder.h"
#include "http_client/response_parser.h"
#include "http_client/url.h"

namespace korvalin::http_client {

// What one request sends, beside the caller's Request.
struct OutgoingRequest {
  enum class Method { Get, Post, Head };
  Method method = Method::Post;  // only a POST carries the body
  const Url& url;
  const Request& request;
  bool absolute_form = false;            // to an HTTP proxy: the target is the whole URL
  std::string_view proxy_authorization = {};  // sent when not empty
  bool send_credentials = true;          // false: the credential headers stay behind
};

// The head of a request: the request line, Host unless the caller gave one, Authorization from
// the URL's credentials unless the caller gave one, Proxy-Authorization, Accept unless given,
// `accept-encoding: identity` in place of the caller's, the caller's fields as given (less the
// credentials when they stay behind, less content-length without a body) and, for a body, its
// Content-Length unless given. Appended to `out`.
void encode_request_head(const OutgoingRequest& outgoing, std::string& out);

// The head of a CONNECT request for a tunnel to `host_port` through a proxy. Appended to `out`.
void encode_connect_head(std::string_view host_port, std::string_view proxy_authorization, std::string& out);

// A request whose connection came from the pool may be sent once more, on a fresh connection,
// when that connection fails before any byte of the answer: the server may have closed it while
// it idled. Once only, and never after a byte of the answer, which may have been acted on.
bool may_send_again(bool reused, bool sent_again, bool any_bytes);

// What had come of an answer when its connection ended.
struct ConnectionEnd {
  bool clean = true;       // the peer closed (end of file); false: the read failed
  bool any_bytes = false;  // some byte of the answer came on this connection
  bool head_done = false;  // the head of the answer being read was complete
  bool runs_to_close = false;  // that answer's body is delimited by the close
  std::optional<std::uint64_t> declared_length;  // its Content-Length
  std::uint64_t body_bytes = 0;                  // of its body, read
};

// The close completes an answer whose body runs until it: nothing then. Otherwise the failure:
// nothing received (an empty reply, or the read's error), the head cut short, or the body cut
// short (with the bytes missing when its length was declared). `read_error` is the failed read's
// own text.
std::optional<TransferFailure> failure_at_close(const ConnectionEnd& end, std::string_view read_error);

class ClientCodec final : private ResponseParser::Events {
 public:
  ClientCodec() = default;
  ClientCodec(const ClientCodec&) = delete;
  ClientCodec& operator=(const ClientCodec&) = delete;

  // Writes the request's head into `out` (cleared first) and makes ready for its answer. The
  // interim answers of earlier requests of the same call still count.
  void begin(const OutgoingRequest& outgoing, std::string& out);

  enum class Event {
    NeedMore,  // everything given was taken that can be: more bytes are needed
    Interim,   // an interim (1xx) answer was read whole; the final one is still to come
    Head,      // the final head is complete: head()
    Body,      // a piece of the body: Step::body
    Done,      // the answer is complete: Step::reusable
    Fail,      // the answer is no answer this client takes: failure()
  };
  struct Step {
    Event event;
    std::size_t consumed;        // bytes taken from the front of the input
    std::string_view body = {};  // Body: the piece, in the input; valid until the input changes
    bool reusable = false;       // Done: the connection may carry another request
  };

  // Takes bytes from the front of `data`, which is what was received and not yet consumed:
  // between calls the bytes may only grow at their end. A step stops at its event, so a call may
  // leave bytes for the next. The head's stray control bytes are swapped in place (see
  // ResponseParser). After Done or Fail, until the next begin(), every call repeats that step and
  // takes nothing.
  Step receive(std::span<char> data) {
    // Nothing came since the last step ran out of bytes: the parse would run out again.
    if (data.size() == starved_at_) return Step{Event::NeedMore, 0};
    return parse(data);
  }

  // The connection ended: `clean` for an end of file, otherwise the read failed with
  // `read_error`. Done when that completes the answer (never reusable), Fail otherwise.
  Step end_of_input(bool clean, std::string_view read_error);

  // After Head: the final head, names in lower case. It may be moved from.
  ResponseHead& head() { return parser_->head(); }
  // After Fail.
  const TransferFailure& failure() const { return failure_; }

  // Some byte of the answer came since begin().
  bool any_bytes() const { return any_bytes_; }
  // The Content-Length of the answer being read, once its body has begun.
  std::optional<std::uint64_t> declared_length() const {
    return parser_ ? parser_->declared_length() : std::nullopt;
  }
  // Body bytes of the answer read so far.
  std::uint64_t body_bytes() const { return body_bytes_; }

 private:
  void on_parsed_head(ResponseHead& head, boost::beast::error_code& ec) override;
  void on_parsed_body(std::string_view data, boost::beast::error_code& ec) override;

  Step parse(std::span<char> data);
  // The final head or an interim one is complete.
  Step on_head(std::size_t consumed);
  // NeedMore, noting how many bytes were left.
  Step starve(std::span<char> data, std::size_t consumed);
  [[gnu::noinline]] Step fail(TransferFailure failure, std::size_t consumed);  // out of the per-piece path
  Step end(Step step);

  static constexpr std::size_t kNotStarved = static_cast<std::size_t>(-1);

  std::optional<ResponseParser> parser_;  // the answer being read: one per answer, interims too
  bool expects_body_ = true;  // false for HEAD: no answer to it has a body
  bool head_seen_ = false;    // set by the parser when a head is complete
  bool piece_taken_ = false;  // the current put has taken a piece of the body
  std::string_view piece_;    // that piece
  bool any_bytes_ = false;
  std::size_t starved_at_ = kNotStarved;  // the bytes left when a step last ran out of them
  std::uint64_t body_bytes_ = 0;
  int interims_ = 0;  // over every request of the call
  std::optional<Step> ended_;  // Done or Fail, once given
  TransferFailure failure_;
};

}  // namespace korvalin::http_client
