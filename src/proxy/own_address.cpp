#include "proxy/own_address.h"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "http_client/url_display.h"
#include "util/ascii.h"

namespace korvalin::proxy {

namespace {

namespace ip = boost::asio::ip;

bool is_localhost_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return ascii::iequals(host, "localhost") ||
         (host.size() > 10 && ascii::iequals(host.substr(host.size() - 10), ".localhost"));
}

ip::address bound_address(const http::BindAddress& bind) {
  if (bind.v6) {
    ip::address_v6::bytes_type bytes;
    std::copy(bind.bytes.begin(), bind.bytes.end(), bytes.begin());
    return ip::address_v6(bytes, bind.scope_id);
  }
  return ip::address_v4(ip::address_v4::bytes_type{bind.bytes[0], bind.bytes[1], bind.bytes[2], bind.bytes[3]});
}

// An IPv4-mapped IPv6 address reaches the IPv4 address it maps.
ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool address_reaches(const ip::address& wanted, const ip::address& bound) {
  if (wanted == bound) return true;
  if (bound.is_unspecified()) {
    // 0.0.0.0 answers on every IPv4 address, [::] on every address of both families (Linux binds
    // it dual-stack unless told otherwise); a connection to a wildcard address goes to loopback.
    if (bound.is_v4() && !wanted.is_v4()) return false;
    return wanted.is_loopback() || wanted.is_unspecified();
  }
  // The whole of 127.0.0.0/8 is this machine, but only the bound address is listened on.
  return false;
}

}  // namespace

bool reaches_listener(const http_client::Url& url, const http::BindAddress& bind) {
  if (bind.port == 0 || url.port != bind.port) return false;
  const ip::address bound = bound_address(bind);
  if (is_localhost_name(url.host)) return bound.is_loopback() || bound.is_unspecified();
  boost::system::error_code ec;
  const ip::address wanted = ip::make_address(url.host, ec);
  if (ec) return false;
  return address_reaches(unmapped(wanted), bound);
}

Result<void, ConfigError> refuse_calls_to_self(const Config& config, const http::BindAddress& bind) {
  auto check = [&](std::string_view key, const std::string& text) -> Result<void, ConfigError> {
    auto url = http_client::parse_url(text);
    if (!url || !reaches_listener(*url, bind)) return {};
    return Err{ConfigError::validation(
        fmt::format("{} ({}) is this proxy's own address (server.bind {}): its calls would come back to it",
                    key, http_client::display_url(text), bind.to_string()))};
  };
  if (auto r = check("server.upstream_url", config.server.upstream_url); !r) return r;
  for (const UpstreamConfig& upstream : config.upstreams) {
    if (auto r = check(fmt::format("upstreams[{}] url", upstream.name), upstream.url); !r) return r;
  }
  return check("llm.endpoint", config.llm.endpoint);
}

}  // namespace korvalin::proxy
