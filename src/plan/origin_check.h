#pragma once
// Which web pages may have the proxy spend a key from the configuration. A browser sends
// `Origin` with every cross-origin request and with every POST; SDKs, curl and editor plug-ins
// send none. A page on an unlisted origin that would be served with a configured key is refused,
// so that merely visiting a web site cannot run up the user's bill.

#include <string>
#include <string_view>
#include <vector>

namespace korvalin::plan {

// The default of server.allowed_origins: the loopback origins, http and https, any port.
std::vector<std::string> default_allowed_origins();

// Whether `origin` ("scheme://host[:port]") is allowed by one of the entries. "*" allows every
// origin; an entry without a port allows every port of its scheme and host, and one with a port
// allows that port, written or the scheme's own ("http://a.example:80" allows the
// "http://a.example" a browser sends); comparison ignores ASCII case. The opaque origin "null" is
// allowed only by "*".
bool origin_allowed(const std::vector<std::string>& allowed, std::string_view origin);

}  // namespace korvalin::plan
