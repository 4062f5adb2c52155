#pragma once
// Whether a response sends the call elsewhere, and how the next request looks, decided the way
// the client has always followed redirects: any 3xx with a Location, http and https only, at most
// `max_redirects` in a row; after 301, 302 or 303 a POST becomes a GET without body; the
// Authorization and Cookie headers go only to the scheme, host and port of the first request.
// Pure: the call's state is passed in.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http_client/failure_code.h"
#include "http_client/url.h"

namespace korvalin::http_client {

struct RedirectHop {
  Url url;
  bool as_get = false;           // the next request is a GET without body
  bool send_credentials = true;  // Authorization and Cookie still go out
};

struct RedirectRefusal {
  FailureCode code;
  std::string detail;
};

struct NotARedirect {};

using RedirectDecision = std::variant<NotARedirect, RedirectHop, RedirectRefusal>;

struct RedirectState {
  const Url& first;      // the URL of the call's first request
  const Url& current;    // the URL that answered
  bool is_get = false;   // the request that was answered was a GET
  long followed = 0;     // redirects followed so far
  long max_redirects = 10;  // 0 or less: redirects are handed on as responses
};

RedirectDecision decide_redirect(int status, std::optional<std::string_view> location,
                                 const RedirectState& state);

}  // namespace korvalin::http_client
