/*
 * Decides from a response's status and Location whether the call follows a redirect, refuses it or
 * hands the response on, and tells which request headers count as credentials. The checks run in a
 * fixed order: not a redirect, limit reached, foreign scheme, unresolvable location, https to
 * http. A hop is built only after all of them pass.
 */
#include "http_client/redirect.h"

#include <fmt/format.h>

#include "util/ascii.h"

namespace korvalin::http_client {

RedirectDecision decide_redirect(int status, std::optional<std::string_view> location,
                                 const RedirectState& state) {
  if (status < 300 || status > 399 || !location || state.max_redirects <= 0) return NotARedirect{};
  // followed counts hops already taken: with max_redirects 10, the eleventh 3xx arrives with
  // followed at 10 and is refused.
  if (state.followed >= state.max_redirects) {
    return RedirectRefusal{FailureCode::TooManyRedirects,
                           fmt::format("Maximum ({}) redirects followed", state.max_redirects)};
  }
  const std::string scheme = url_scheme(*location);
  // An empty scheme is a relative location, which is resolved against the current URL below.
  if (!scheme.empty() && scheme != "http" && scheme != "https") {
    return RedirectRefusal{FailureCode::UnsupportedProtocol,
                           fmt::format("Protocol \"{}\" not supported or disabled", scheme)};
  }
  auto next = resolve_reference(state.current, *location);
  if (!next) {
    return RedirectRefusal{FailureCode::UrlMalformed,
                           fmt::format("the redirect's location is an {}", std::move(next).error())};
  }
  if (state.current.https() && !next.value().https()) {
    return RedirectRefusal{FailureCode::UnsupportedProtocol, "refused a redirect from https to http"};
  }
  RedirectHop hop;
  hop.url = std::move(next).value();
  // A GET stays a GET. A POST answered by 307 or 308 keeps its method and body (as_get false).
  hop.as_get = state.is_get || status == 301 || status == 302 || status == 303;
  // Compared with the first URL, not the current one, so a chain that returns to the first origin
  // sends credentials again.
  hop.send_credentials = hop.url.same_origin(state.first);
  return hop;
}

bool is_credential_header(std::string_view name, const std::vector<std::string>& marked) {
  for (std::string_view always : {"authorization", "proxy-authorization", "cookie", "x-api-key"}) {
    if (ascii::iequals(name, always)) return true;
  }
  for (const std::string& other : marked) {
    if (ascii::iequals(name, other)) return true;
  }
  return false;
}

}  // namespace korvalin::http_client
