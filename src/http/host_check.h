#pragma once
// The guard against DNS rebinding. A page on any web site can point a name it controls at
// 127.0.0.1 and then talk to a local server as its own origin, with no cross-origin check at
// all. The one thing it cannot change is the Host header (":authority" on HTTP/2): it names the
// attacker's domain. A server on a loopback address therefore answers only requests addressed
// to a loopback name, or to a name the user allowed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::http {

struct HostPolicy {
  bool enforce = false;                // loopback bind, or an allow-list was configured
  std::vector<std::string> allowed;    // extra host names, with or without a port
};

// localhost, 127.0.0.1 (the whole 127.0.0.0/8) or [::1], with or without a port, in any
// ASCII case; a trailing dot of a name is ignored.
bool is_loopback_host(std::string_view host);

// Whether a request with this Host may be served. A request without one (HTTP/1.0) passes:
// browsers always send it. An allowed entry without a port matches every port of its host; one
// with port 80 or 443 also matches the Host without a port that a browser sends for it.
bool host_allowed(const HostPolicy& policy, std::optional<std::string_view> host);

}  // namespace korvalin::http
