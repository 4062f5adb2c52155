#include "http/host_check.h"

#include "util/ascii.h"

namespace korvalin::http {

namespace {

// Splits "name:port", "[v6]:port", "name" or "[v6]" into the host and the port text (empty
// when absent). Returns false for a port that is not all digits.
bool split_host_port(std::string_view text, std::string_view& host, std::string_view& port) {
  port = {};
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
  } else {
    const std::size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  return port.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_loopback_v4(std::string_view host) {
  // Four decimal parts, the first 127.
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view part = host.substr(start, dot - start);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    const int value = std::stoi(std::string(part));
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    start = dot + 1;
    if (dot == host.size()) break;
  }
  return parts == 4;
}

}  // namespace

bool is_loopback_host(std::string_view text) {
  std::string_view host, port;
  if (!split_host_port(text, host, port)) return false;
  if (host.ends_with('.') && !host.starts_with('[')) host.remove_suffix(1);
  if (ascii::iequals(host, "localhost") || ascii::iequals(host, "[::1]")) return true;
  return is_loopback_v4(host);
}

bool host_allowed(const HostPolicy& policy, std::optional<std::string_view> host) {
  if (!policy.enforce || !host) return true;
  if (is_loopback_host(*host)) return true;
  std::string_view name, port;
  if (!split_host_port(*host, name, port)) return false;
  for (const std::string& entry : policy.allowed) {
    if (entry == "*") return true;
    std::string_view entry_name, entry_port;
    if (!split_host_port(entry, entry_name, entry_port)) continue;
    if (!ascii::iequals(entry_name, name)) continue;
    if (entry_port.empty() || entry_port == port) return true;
    // A Host without a port is on its scheme's own: 80, or 443 behind a TLS front.
    if (port.empty() && (entry_port == "80" || entry_port == "443")) return true;
  }
  return false;
}

}  // namespace korvalin::http
