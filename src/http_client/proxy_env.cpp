/*
 * Decides from the proxy environment variables whether, and through which proxy, an outgoing call
 * goes. read_proxy_env reads the variables once through a caller-given lookup; proxy_for picks
 * https_proxy or http_proxy by the target's scheme, falls back to all_proxy, and skips the proxy
 * for loopback targets and for targets that no_proxy matches. route_from parses the chosen value
 * into a route, and unsupported_proxies runs the same parsing over each set variable to list those
 * that cannot be used.
 */
#include "http_client/proxy_env.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <charconv>

#include "http_client/basic_auth.h"
#include "http_client/url_display.h"
#include "util/ascii.h"

namespace korvalin::http_client {

namespace {

namespace ip = boost::asio::ip;

// The first name whose value is non-null and non-empty wins, so the lower-case name is consulted
// first and a variable set to "" counts as unset.
std::string first_set(const std::function<const char*(const char*)>& get,
                      std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = get(name);
    if (value && *value) return value;
  }
  return {};
}

// An address or CIDR range entry against the target's literal address.
bool address_matches(std::string_view entry, const ip::address& address) {
  boost::system::error_code ec;
  const std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) {
    // Without a slash the entry must be one exact address; an unparsable entry matches nothing.
    const ip::address wanted = ip::make_address(std::string(entry), ec);
    return !ec && wanted == address;
  }
  const ip::address base = ip::make_address(std::string(entry.substr(0, slash)), ec);
  if (ec) return false;
  unsigned bits = 0;
  const std::string_view bits_text = entry.substr(slash + 1);
  if (std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits).ec != std::errc()) {
    return false;
  }
  if (base.is_v4() && address.is_v4() && bits <= 32) {
    const ip::network_v4 net(base.to_v4(), static_cast<unsigned short>(bits));
    return ip::network_v4(address.to_v4(), static_cast<unsigned short>(bits)).network() == net.network();
  }
  if (base.is_v6() && address.is_v6() && bits <= 128) {
    const ip::network_v6 net(base.to_v6(), static_cast<unsigned short>(bits));
    return ip::network_v6(address.to_v6(), static_cast<unsigned short>(bits)).network() == net.network();
  }
  return false;
}

bool entry_matches(std::string_view entry, const Url& target) {
  // A lone "*" turns the proxy off for every target.
  if (entry == "*") return true;
  // An optional ":port" (IPv6 literals in brackets when they carry one).
  std::string_view host = entry;
  std::optional<unsigned> port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (after.starts_with(':')) {
      unsigned p = 0;
      if (std::from_chars(after.data() + 1, after.data() + after.size(), p).ec != std::errc()) return false;
      port = p;
    }
  } else if (const std::size_t colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    unsigned p = 0;
    const std::string_view text = host.substr(colon + 1);
    if (std::from_chars(text.data(), text.data() + text.size(), p).ec != std::errc()) return false;
    port = p;
    host = host.substr(0, colon);
  }
  // An entry naming a port matches only targets on that port.
  if (port && *port != target.port) return false;

  boost::system::error_code ec;
  const ip::address address = ip::make_address(target.host, ec);
  // A target given as a literal address is compared only against address and range entries, never
  // by name.
  if (!ec) return address_matches(host, address);

  // A leading dot is ignored, so ".example.com" and "example.com" both match example.com and
  // a.example.com, yet not badexample.com, because the character before the suffix must be a dot.
  if (host.starts_with('.')) host.remove_prefix(1);
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string_view name = target.host;
  if (name.ends_with('.')) name.remove_suffix(1);
  // An entry of only dots is empty after trimming and matches nothing.
  if (host.empty()) return false;
  if (host.size() == name.size()) return ascii::iequals(host, name);
  return host.size() < name.size() && name[name.size() - host.size() - 1] == '.' &&
         ascii::iequals(host, name.substr(name.size() - host.size()));
}

// localhost (and names under .localhost) or a loopback address, IPv4-mapped ones included.
bool is_loopback_target(const Url& target) {
  std::string_view name = target.host;
  if (name.ends_with('.')) name.remove_suffix(1);
  // The size test requires a label before ".localhost", so a.localhost counts.
  if (ascii::iequals(name, "localhost") ||
      (name.size() > 10 && ascii::iequals(name.substr(name.size() - 10), ".localhost"))) {
    return true;
  }
  boost::system::error_code ec;
  const ip::address address = ip::make_address(target.host, ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

// The proxy named by a variable's value; a value without a scheme is an HTTP proxy, on port
// 1080 when it names none, as curl takes it.
ProxyRoute route_from(std::string_view value) {
  ProxyRoute route;
  std::string text(ascii::trim_space(value));
  // A value without a scheme is read as an HTTP proxy.
  if (url_scheme(text).empty()) text.insert(0, "http://");
  // The display form is set before any check, so an unsupported route still carries text for the
  // warning list.
  route.shown = display_url(text);
  if (url_scheme(text) != "http") {
    route.kind = ProxyRoute::Kind::Unsupported;
    return route;
  }
  auto parsed = parse_url(text);
  if (!parsed) {
    route.kind = ProxyRoute::Kind::Unsupported;
    return route;
  }
  route.kind = ProxyRoute::Kind::Http;
  route.proxy = std::move(parsed).value();
  // With no port of its own the proxy is reached on 1080.
  if (!route.proxy.explicit_port) route.proxy.port = 1080;
  if (route.proxy.has_userinfo) {
    // Credentials in the proxy URL become a Basic Proxy-Authorization value.
    route.proxy_authorization = basic_authorization(route.proxy.user, route.proxy.password);
  }
  return route;
}

}  // namespace

ProxyEnv read_proxy_env(const std::function<const char*(const char*)>& get) {
  ProxyEnv env;
  // Only the lower-case http_proxy is read; the other variables also accept their upper-case
  // names.
  env.http = first_set(get, {"http_proxy"});
  env.https = first_set(get, {"https_proxy", "HTTPS_PROXY"});
  env.all = first_set(get, {"all_proxy", "ALL_PROXY"});
  env.no = first_set(get, {"no_proxy", "NO_PROXY"});
  return env;
}

bool no_proxy_matches(std::string_view no_proxy, const Url& target) {
  std::size_t start = 0;
  while (start < no_proxy.size()) {
    // Entries are separated by commas, spaces or tabs; the empty entries that "a, b" produces are
    // skipped.
    std::size_t end = no_proxy.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = no_proxy.size();
    const std::string_view entry = no_proxy.substr(start, end - start);
    if (!entry.empty() && entry_matches(entry, target)) return true;
    start = end + 1;
  }
  return false;
}

ProxyRoute proxy_for(const Url& target, const ProxyEnv& env) {
  // A proxy would reach its own loopback, not this machine's.
  if (is_loopback_target(target)) return {};
  const std::string& named = target.https() ? env.https : env.http;
  // A scheme-specific variable that is unset or empty falls back to all_proxy.
  const std::string& value = named.empty() ? env.all : named;
  // no_proxy is consulted only when some proxy value is set.
  if (value.empty() || no_proxy_matches(env.no, target)) return {};
  return route_from(value);
}

std::vector<std::string> unsupported_proxies(const ProxyEnv& env) {
  std::vector<std::string> out;
  const std::pair<const char*, const std::string*> vars[] = {
      {"http_proxy", &env.http}, {"https_proxy", &env.https}, {"all_proxy", &env.all}};
  for (const auto& [name, value] : vars) {
    if (value->empty()) continue;
    const ProxyRoute route = route_from(*value);
    // Each unusable variable is listed as "name=" followed by its display form.
    if (route.kind == ProxyRoute::Kind::Unsupported) out.push_back(std::string(name) + "=" + route.shown);
  }
  return out;
}

}  // namespace korvalin::http_client
