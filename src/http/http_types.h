#pragma once
// What a handler sees and answers, independent of HTTP/1.1 or HTTP/2.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body_budget.h"
#include "util/body_item.h"
#include "util/cancel_signal.h"

namespace korvalin::http {

// Header names are stored in lower case; the order of arrival is kept.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header (name given in lower case), if present.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view lower_name);

struct Request {
  std::string method;
  std::string path;    // the target without its query string
  Headers headers;
  std::string body;    // the whole body; at most the 2 MiB limit (+1 byte to detect overflow)
  bool body_too_large = false;  // the body passed the 2 MiB limit and was not kept
  std::string peer{};  // the client's address, "127.0.0.1:51234" or "[::1]:51234"; set by the session
  // Fired by the connection when the requester leaves (HTTP/1.1 connection closed, HTTP/2 stream
  // reset or closed) before its answer is complete, so that work done for it can stop. Its
  // listeners run on the connection's worker. Every request gets its own.
  std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();
  std::string query{};  // the target's query string with its '?', empty when there is none
  // The body's share of the process-wide budget for request bodies, set by the transport; it
  // goes back when the request goes.
  BodyCharge body_charge{};
};

// One item of a streamed response body; Chunk data is sent as it is.
using BodyItem = korvalin::BodyItem;

// A response body produced piece by piece. The connection pulls the next item only after the
// previous one was written, which is what holds a fast upstream back for a slow client.
// When pull answers NotReady the source keeps `wake` and calls it once, from any thread, when
// an item may be ready. Dropping the source (client gone) must release everything it holds.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual BodyItem pull(std::function<void()> wake) = 0;
};

struct Response {
  int status = 200;
  Headers headers;                      // names in lower case
  std::string body;                     // used when `stream` is empty
  std::shared_ptr<BodySource> stream;   // a streamed body; ends with End or Error
  // Only pages of an allowed origin may read it across origins (see cors.h); any page may read
  // the others.
  bool allowed_origins_only = false;
  // Whatever must live as long as the answer: the transport drops it once the answer is written
  // or abandoned, not before (a whole body's share of a memory ceiling).
  std::shared_ptr<const void> keep;

  static Response json(int status, std::string body);
  static Response text(int status, std::string body);  // text/plain; charset=utf-8
};

// Delivers the response. Callable from any thread, exactly once.
using Respond = std::function<void(Response)>;
using Handler = std::function<void(Request, Respond)>;

// Runs the handler; an exception that escapes it is answered with 500 and its text.
void call_handler(const Handler& handler, Request request, const Respond& respond);

}  // namespace korvalin::http
