#pragma once
// Whether a response sends the call elsewhere, and how the next request looks: any 3xx with a
// Location, http and https only, at most `max_redirects` in a row; after 301, 302 or 303 a POST
// becomes a GET without body. Credentials stay with their origin: the credential headers go only
// to the scheme, host and port of the first request, and a redirect from https to plain http is
// refused outright, since the request itself (a prompt, a key) would travel in clear.
// Pure: the call's state is passed in.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http_client/failure_code.h"
#include "http_client/url.h"

namespace korvalin::http_client {

struct RedirectHop {
  Url url;
  bool as_get = false;           // the next request is a GET without body
  bool send_credentials = true;  // the credential headers still go out
};

// The chain stops and the call fails; the detail says why, for whoever the call answers.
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

// Whether a request header carries a credential, and so goes to the first origin only:
// authorization, proxy-authorization, cookie and x-api-key always do, and so does every name the
// caller marked (Request::credential_headers), in any case.
bool is_credential_header(std::string_view name, const std::vector<std::string>& marked);

}  // namespace korvalin::http_client
