#pragma once
// The host an HTTP/1.1 request is addressed to, by RFC 9112's rules: a request carries exactly
// one Host field (an HTTP/1.1 request without one, and any request with two, is refused with
// 400), and a request whose target is in absolute form ("GET http://host/path") is addressed to
// that target's authority, whatever its Host field says. The host check sees what the request
// is really addressed to, so a page cannot hide a foreign name in one place and show a loopback
// name in the other.

#include <optional>
#include <string_view>

namespace korvalin::http {

// The authority ("host[:port]", without user information) of an absolute-form http or https
// target; nothing for an origin-form target ("/path") and for other schemes.
std::optional<std::string_view> absolute_form_authority(std::string_view target);

}  // namespace korvalin::http
