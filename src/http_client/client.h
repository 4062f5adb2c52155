#pragma once
// The one outgoing HTTP client of the process: HTTP/1.1 over plain TCP or TLS, on the server's
// io_context, with one keep-alive pool for every call, local and remote.

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/body_item.h"
#include "util/cancel_signal.h"
#include "util/memory_ceiling.h"
#include "util/result.h"

namespace korvalin::http_client {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Settings {
  std::uint64_t total_timeout_secs = 120;  // from sending to the end of the response body
  std::uint64_t connect_timeout_secs = 10;
  std::uint64_t idle_timeout_secs = 30;    // idle pooled connections are closed after this
  // The most idle connections kept for one destination: a burst of calls may open many, and what
  // is left over when it ends is closed rather than held until the idle time-out.
  std::size_t max_idle_per_host = 64;
  std::uint64_t keepalive_secs = 15;
  long max_redirects = 10;
  // The ceiling every whole body in flight counts against (see kWholeBodiesCeilingBytes); none:
  // each is bounded by kMaxWholeBodyBytes alone.
  std::shared_ptr<MemoryCeiling> whole_bodies;
};

// A failed call, classified the way the log lines need it.
struct ClientError {
  bool connect = false;   // arose while connecting (refused, resolve, TLS, connect time-out)
  bool timeout = false;   // the failure or one of its causes is a time-out
  bool body = false;      // a request or response body error
  bool decode = false;    // a failure to decode a response body
  bool memory = false;    // the body would have passed the ceiling whole bodies share
  std::string description;          // one line, e.g. "error sending request for url (…)"
  std::vector<std::string> causes;  // underlying causes, outermost first
  std::string debug;                // a debug rendering of the whole failure value
};

// " → "-joined description and causes.
std::string describe_error_chain(const ClientError& error);

struct Request {
  std::string url;
  Headers headers;   // sent as given; a value holding CR, LF or NUL fails the call at sending
  std::string body;  // POSTed
  // Names of the headers that carry a credential (any case): none of them follows a redirect to
  // another origin. authorization, proxy-authorization, cookie and x-api-key count whether named
  // here or not.
  std::vector<std::string> credential_headers;
};

struct ResponseHead {
  int status = 0;
  Headers headers;  // names in lower case, order of arrival
};

// The body of a response whose head has arrived, read piece by piece.
// pull() yields a chunk, the end, an error, or "not ready" after registering `wake`, which is
// called once from any thread when more may be ready. While the consumer does not pull, the
// transfer is paused once a small amount is buffered. Destroying the body cancels the transfer.
class Body {
 public:
  virtual ~Body() = default;
  virtual BodyItem pull(std::function<void()> wake) = 0;
  // What failed, when the body ended with an error: read it once pull() has answered Error.
  virtual std::optional<ClientError> error() const = 0;
};

struct StreamedResponse {
  ResponseHead head;
  std::unique_ptr<Body> body;
};

// The most of a response body that is ever held in memory whole: send() fails a larger one as a
// body error, and a caller reading a streamed body whole stops there too. A misbehaving upstream
// cannot make the process hold more than this per call.
inline constexpr std::size_t kMaxWholeBodyBytes = 64 * 1024 * 1024;

// The most interim answers (1xx, 101 aside) a call takes before its final one: past them the call
// fails, so that an upstream cannot keep a call busy with an endless run of them. A server sends
// one or two.
inline constexpr int kMaxInterimAnswers = 8;

// An answer is final with a status from 200 to 599; any other (101 to a request that asked for no
// upgrade, 0, 999, …) fails the call.

// The most that all whole bodies in flight hold together, those the client collects and those a
// caller reads whole from a streamed body: past it a call fails with a body error (`memory`)
// rather than the process growing. A body counts until its share is dropped, which is when the
// answer made of it has been sent.
inline constexpr std::size_t kWholeBodiesCeilingBytes = 256 * 1024 * 1024;

struct FullResponse {
  ResponseHead head;
  std::string body;
  std::optional<ClientError> body_error;  // reading the body failed after the head arrived
  MemoryCeiling::Share share;             // what `body` counts against Settings::whole_bodies
};

// Open upstream connections: idle in the pool, and busy carrying a call.
struct ConnectionCounts {
  std::size_t idle = 0;
  std::size_t busy = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  // Both calls take an optional `cancel`: once it fires the call is dropped, whatever its phase,
  // and its connection closed; `done` is not called unless it was already on its way, and a
  // streamed body already handed out ends with an error. A signal that has fired before the
  // call is made keeps it from being sent at all.

  // Sends a POST; `done` is called once, from any thread, with the head and a streamed body,
  // or with the failure that happened before a status arrived.
  virtual void send_streaming(Request request, std::shared_ptr<CancelSignal> cancel,
                              std::function<void(Result<StreamedResponse, ClientError>)> done) = 0;
  // Sends a POST and reads the whole body, up to kMaxWholeBodyBytes.
  virtual void send(Request request, std::shared_ptr<CancelSignal> cancel,
                    std::function<void(Result<FullResponse, ClientError>)> done) = 0;
  // The connections open now, for the metrics; safe to call from any thread.
  virtual ConnectionCounts connection_counts() const { return {}; }
  // Closes every connection, idle or carrying a call, so that calls cut off by a stop let go of
  // what they hold. Only once the runtime has stopped and no thread runs it.
  virtual void shut_down() {}
};

// `io` must be run by one thread (a worker's loop): the client's calls keep no strand, so its
// handlers must never run at the same time. Fails with the reason when the client cannot be
// built. The TLS context is not made here but for
// the first https call, which fails with the reason when the trust store cannot be loaded.
Result<std::shared_ptr<Client>, std::string> make_client(boost::asio::io_context& io,
                                                         const Settings& settings);

}  // namespace korvalin::http_client
