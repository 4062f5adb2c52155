#include "plan/origin_check.h"

#include "util/ascii.h"

namespace korvalin::plan {

namespace {

// "scheme://host" and the port text ("" when absent) of an origin or an allow-list entry.
struct OriginParts {
  std::string_view site;
  std::string_view port;
};

OriginParts split(std::string_view origin) {
  const std::size_t scheme_end = origin.find("://");
  const std::size_t host = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The port follows the last colon that is not inside a bracketed IPv6 address.
  const std::size_t colon = origin.rfind(':');
  const std::size_t bracket = origin.rfind(']');
  if (colon == std::string_view::npos || colon < host ||
      (bracket != std::string_view::npos && colon < bracket)) {
    return {origin, {}};
  }
  return {origin.substr(0, colon), origin.substr(colon + 1)};
}

// The port a page of this origin is on: the one written, else its scheme's own (a browser never
// writes 80 for http or 443 for https).
std::string_view effective_port(const OriginParts& parts) {
  if (!parts.port.empty()) return parts.port;
  const std::string_view site = parts.site;
  if (site.size() >= 7 && ascii::iequals(site.substr(0, 7), "http://")) return "80";
  if (site.size() >= 8 && ascii::iequals(site.substr(0, 8), "https://")) return "443";
  return {};
}

}  // namespace

std::vector<std::string> default_allowed_origins() {
  return {"http://localhost", "http://127.0.0.1", "http://[::1]",
          "https://localhost", "https://127.0.0.1", "https://[::1]"};
}

bool origin_allowed(const std::vector<std::string>& allowed, std::string_view origin) {
  const OriginParts wanted = split(origin);
  for (const std::string& entry : allowed) {
    if (entry == "*") return true;
    if (origin == "null") continue;
    const OriginParts e = split(entry);
    if (!ascii::iequals(e.site, wanted.site)) continue;
    if (e.port.empty() || e.port == effective_port(wanted)) return true;
  }
  return false;
}

}  // namespace korvalin::plan
