#include "http_client/redirect.h"

#include <fmt/format.h>

namespace korvalin::http_client {

RedirectDecision decide_redirect(int status, std::optional<std::string_view> location,
                                 const RedirectState& state) {
  if (status < 300 || status > 399 || !location || state.max_redirects <= 0) return NotARedirect{};
  if (state.followed >= state.max_redirects) {
    return RedirectRefusal{FailureCode::TooManyRedirects,
                           fmt::format("Maximum ({}) redirects followed", state.max_redirects)};
  }
  const std::string scheme = url_scheme(*location);
  if (!scheme.empty() && scheme != "http" && scheme != "https") {
    return RedirectRefusal{FailureCode::UnsupportedProtocol,
                           fmt::format("Protocol \"{}\" not supported or disabled", scheme)};
  }
  auto next = resolve_reference(state.current, *location);
  if (!next) return RedirectRefusal{FailureCode::UrlMalformed, std::move(next).error()};
  RedirectHop hop;
  hop.url = std::move(next).value();
  hop.as_get = state.is_get || status == 301 || status == 302 || status == 303;
  hop.send_credentials = hop.url.same_origin(state.first);
  return hop;
}

}  // namespace korvalin::http_client
