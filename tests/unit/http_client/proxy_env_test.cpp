// Which proxy a call goes through, from the environment variables as curl reads them.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "http_client/proxy_env.h"

namespace korvalin::http_client {
namespace {

ProxyEnv env_of(const std::map<std::string, std::string>& vars) {
  return read_proxy_env([&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

Url url(const char* text) { return parse_url(text).value(); }

TEST(ProxyEnv, LowerCaseWinsAndHttpProxyIsLowerCaseOnly) {
  const ProxyEnv upper = env_of({{"HTTP_PROXY", "http://cgi:1"},
                                 {"HTTPS_PROXY", "http://s:2"},
                                 {"ALL_PROXY", "http://a:3"},
                                 {"NO_PROXY", "x"}});
  EXPECT_EQ(upper.http, "");  // may come from a request's "Proxy:" header under CGI
  EXPECT_EQ(upper.https, "http://s:2");
  EXPECT_EQ(upper.all, "http://a:3");
  EXPECT_EQ(upper.no, "x");
  const ProxyEnv both = env_of({{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:2"},
                                {"no_proxy", "low"}, {"NO_PROXY", "up"}, {"all_proxy", ""},
                                {"ALL_PROXY", "http://a:3"}});
  EXPECT_EQ(both.https, "http://low:1");
  EXPECT_EQ(both.no, "low");
  EXPECT_EQ(both.all, "http://a:3");  // an empty value counts as unset
}

TEST(ProxyFor, ChoosesByScheme) {
  using Kind = ProxyRoute::Kind;
  struct Case {
    ProxyEnv env;
    const char* target;
    Kind kind;
    const char* proxy;  // host:port of the proxy
  };
  const Case cases[] = {
      {{"http://p:3128", "", "", ""}, "http://api.example/v1", Kind::Http, "p:3128"},
      {{"http://p:3128", "", "", ""}, "https://api.example/v1", Kind::Direct, ""},
      {{"", "http://s:8080", "", ""}, "https://api.example/v1", Kind::Http, "s:8080"},
      {{"", "", "http://all:1", ""}, "https://api.example/v1", Kind::Http, "all:1"},
      {{"http://p:1", "", "http://all:2", ""}, "http://api.example/v1", Kind::Http, "p:1"},
      {{"p.internal", "", "", ""}, "http://api.example/v1", Kind::Http, "p.internal:1080"},
      {{"", "", "", ""}, "http://api.example/v1", Kind::Direct, ""},
      {{"", "", "socks5://s:1080", ""}, "http://api.example/v1", Kind::Unsupported, ""},
      {{"", "https://s:443", "", ""}, "https://api.example/v1", Kind::Unsupported, ""},
      {{"", "", "socks4a://s:1080", "api.example"}, "http://api.example/v1", Kind::Direct, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const ProxyRoute route = proxy_for(url(c.target), c.env);
    EXPECT_EQ(route.kind, c.kind);
    if (c.kind == Kind::Http) {
      EXPECT_EQ(route.proxy.host_port(), c.proxy);
    }
  }
}

TEST(ProxyFor, LoopbackTargetsAreAlwaysDirect) {
  const ProxyEnv every{"http://p:3128", "http://s:8080", "socks5://all:1080", ""};
  for (const char* target : {"http://localhost:8081/v1", "https://LOCALHOST.:8443/v1", "http://api.localhost/v1",
                             "http://127.0.0.1:8081/v1", "http://127.8.9.10/v1", "https://[::1]:8443/v1",
                             "http://[::ffff:127.0.0.1]/v1"}) {
    EXPECT_EQ(proxy_for(url(target), every).kind, ProxyRoute::Kind::Direct) << target;
  }
  for (const char* target : {"http://localhost.example/v1", "http://mylocalhost/v1", "http://128.0.0.1/v1",
                             "https://[::2]/v1", "http://10.0.0.1/v1", "http://[::ffff:10.0.0.1]/v1"}) {
    EXPECT_NE(proxy_for(url(target), every).kind, ProxyRoute::Kind::Direct) << target;
  }
}

TEST(ProxyFor, CredentialsBecomeProxyAuthorizationAndStayOutOfTexts) {
  const ProxyRoute route = proxy_for(url("http://api.example/"), {"http://user:s%3Acret@p:3128", "", "", ""});
  ASSERT_EQ(route.kind, ProxyRoute::Kind::Http);
  EXPECT_EQ(route.proxy_authorization, "Basic dXNlcjpzOmNyZXQ=");  // user:s:cret
  EXPECT_EQ(route.shown, "http://user:***@p:3128");
  const ProxyRoute socks = proxy_for(url("http://api.example/"), {"socks5h://u:pw@s:1080", "", "", ""});
  EXPECT_EQ(socks.kind, ProxyRoute::Kind::Unsupported);
  EXPECT_EQ(socks.shown, "socks5h://u:***@s:1080");
  EXPECT_EQ(unsupported_proxies({"socks5h://u:pw@s:1080", "https://p:443", "http://fine:1", ""}),
            (std::vector<std::string>{"http_proxy=socks5h://u:***@s:1080", "https_proxy=https://p:443"}));
}

TEST(NoProxy, MatchesLikeCurl) {
  struct Case {
    const char* no_proxy;
    const char* target;
    bool exempt;
  };
  const Case cases[] = {
      {"*", "http://anything.example/", true},
      {"example.com", "http://example.com/", true},
      {"example.com", "http://api.EXAMPLE.com/", true},
      {".example.com", "http://api.example.com/", true},
      {".example.com", "http://example.com/", true},
      {"example.com", "http://notexample.com/", false},
      {"example.com.", "http://api.example.com/", true},
      {"other.org, example.com", "http://api.example.com/", true},
      {"other.org example.com", "http://api.example.com/", true},
      {"example.com:8080", "http://example.com:8080/", true},
      {"example.com:8080", "http://example.com/", false},
      {"127.0.0.1", "http://127.0.0.1:9/", true},
      {"127.0.0.1", "http://127.0.0.2/", false},
      {"10.0.0.0/8", "http://10.1.2.3/", true},
      {"10.0.0.0/8", "http://11.1.2.3/", false},
      {"::1", "http://[::1]:8080/", true},
      {"[::1]:8080", "http://[::1]:8080/", true},
      {"fd00::/8", "http://[fd12::1]/", true},
      {"localhost", "http://127.0.0.1/", false},  // names and addresses are not resolved
      {"", "http://example.com/", false},
      {"*.example.com", "http://api.example.com/", false},  // no wildcards but a lone "*"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.no_proxy, url(c.target)), c.exempt) << c.no_proxy << " / " << c.target;
  }
}

}  // namespace
}  // namespace korvalin::http_client
