#pragma once
// Which proxy, if any, a call goes through, decided from the usual environment variables the way
// curl reads them: http_proxy (lower case only: HTTP_PROXY may be set by a CGI request's
// "Proxy:" header), https_proxy / HTTPS_PROXY, all_proxy / ALL_PROXY, and no_proxy / NO_PROXY,
// the lower-case form winning. Only plain HTTP proxies are spoken; any other proxy scheme makes
// the call fail rather than go out directly. A call to this machine (localhost, a loopback
// address: the local model, an upstream on loopback) never goes through a proxy, whatever the
// variables say, as Go's and Python's clients have it: a proxy would reach its own loopback.
// Pure: the environment is passed in.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/url.h"

namespace korvalin::http_client {

struct ProxyEnv {
  std::string http;   // http_proxy
  std::string https;  // https_proxy, HTTPS_PROXY
  std::string all;    // all_proxy, ALL_PROXY
  std::string no;     // no_proxy, NO_PROXY
};

// Reads the variables through `get` (getenv, or a table in tests); unset and empty are alike.
ProxyEnv read_proxy_env(const std::function<const char*(const char*)>& get);

struct ProxyRoute {
  enum class Kind { Direct, Http, Unsupported };
  Kind kind = Kind::Direct;
  Url proxy;                        // Http: where to connect
  std::string proxy_authorization;  // Http: "Basic …" when the proxy URL carries credentials
  std::string shown;                // the proxy URL as errors may show it (no password)
};

// The route for a call to `target`: Direct for a loopback target.
ProxyRoute proxy_for(const Url& target, const ProxyEnv& env);

// Whether `no_proxy` exempts `target`: "*", a host name or domain suffix (".example.com" and
// "example.com" both cover "a.example.com"), an IP address or CIDR range, each optionally with
// ":port" to exempt that port only; entries separated by commas or spaces.
bool no_proxy_matches(std::string_view no_proxy, const Url& target);

// The proxy variables that name a scheme this client cannot speak, as "name=shown url" texts.
std::vector<std::string> unsupported_proxies(const ProxyEnv& env);

}  // namespace korvalin::http_client
