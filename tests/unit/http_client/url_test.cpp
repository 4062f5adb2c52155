// Taking request URLs apart, resolving Location values against them, and URL credentials.

#include <gtest/gtest.h>

#include "http_client/basic_auth.h"
#include "http_client/url.h"

namespace korvalin::http_client {
namespace {

TEST(ParseUrl, TakesApartWhatTheRequestNeeds) {
  struct Case {
    const char* in;
    const char* host_port;  // where to connect
    const char* authority;  // the Host header
    const char* target;
    bool ipv6;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8081/v1/chat/completions", "127.0.0.1:8081", "127.0.0.1:8081", "/v1/chat/completions", false},
      {"https://API.Example.com/v1//chat?x=1#frag", "api.example.com:443", "api.example.com", "/v1//chat?x=1", false},
      {"http://h", "h:80", "h", "/", false},
      {"http://h?q=1", "h:80", "h", "/?q=1", false},
      {"https://h:443/x", "h:443", "h", "/x", false},
      {"http://u:p%40ss@h:81/x", "h:81", "h:81", "/x", false},
      {"http://[::1]:8080/x", "[::1]:8080", "[::1]:8080", "/x", true},
      {"HTTP://[::1]/", "[::1]:80", "[::1]", "/", true},
  };
  for (const Case& c : cases) {
    // Each failure is labelled with its input; ASSERT_TRUE returns from the whole test, so the
    // rows after a failing parse are not checked.
    SCOPED_TRACE(c.in);
    auto url = parse_url(c.in);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url.value().host_port(), c.host_port);
    EXPECT_EQ(url.value().authority(), c.authority);
    EXPECT_EQ(url.value().target, c.target);
    EXPECT_EQ(url.value().ipv6, c.ipv6);
  }
  // This repeats the table's userinfo row to check what the table does not hold: the has_userinfo
  // flag and the user and password fields.
  auto with_user = parse_url("http://u:p%40ss@h:81/x");
  ASSERT_TRUE(with_user.ok());
  EXPECT_TRUE(with_user.value().has_userinfo);
  EXPECT_EQ(with_user.value().absolute(), "http://h:81/x");  // no credentials in the proxy form
  // "Basic " + base64("u:p@ss"), the password percent-decoded first.
  EXPECT_EQ(basic_authorization(with_user.value().user, with_user.value().password), "Basic dTpwQHNz");
  // These pairs check the encoding apart from URL parsing; the second has an empty password.
  EXPECT_EQ(basic_authorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basic_authorization("a", ""), "Basic YTo=");
}

TEST(ParseUrl, RefusesWhatCannotBeSent) {
  // Refused inputs are an unclosed bracket, a bracket that is not an IPv6 address, port 0, a port
  // above 65535, a port that is not a number, an empty host, a space or DEL in the path, an ftp
  // scheme, and two inputs that have no http or https scheme.
  for (const char* in : {"http://[::1", "http://[zz]/", "http://h:0/", "http://h:65536/", "http://h:x/",
                         "http:///x", "http://h/a b", "http://h/\x7f", "ftp://h/", "//h/x", "h:80/x"}) {
    EXPECT_FALSE(parse_url(in).ok()) << in;
  }
}

TEST(ResolveReference, FollowsEachFormOfLocation) {
  // The base has a non-default port and a query, so each row shows which of scheme, host, port,
  // path and query a Location form keeps.
  auto base = parse_url("https://api.example.com:8443/v1/chat/completions?x=1");
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* location;
    const char* absolute;
  };
  // A scheme-relative value takes https from the base. "next" replaces the last segment,
  // "completions", under /v1/chat/. "?y=2" keeps the whole path. Spaces around the value are
  // trimmed and the fragment is dropped.
  const Case cases[] = {
      {"http://other.example/a", "http://other.example/a"},
      {"//other.example/b", "https://other.example/b"},
      {"/final", "https://api.example.com:8443/final"},
      {"next?y=2", "https://api.example.com:8443/v1/chat/next?y=2"},
      {"?y=2", "https://api.example.com:8443/v1/chat/completions?y=2"},
      {" /trimmed#frag ", "https://api.example.com:8443/trimmed"},
  };
  for (const Case& c : cases) {
    auto next = resolve_reference(base.value(), c.location);
    ASSERT_TRUE(next.ok()) << c.location;
    EXPECT_EQ(next.value().absolute(), c.absolute) << c.location;
  }
  // A Location holding CR LF would end up as a separate header line, so it is refused.
  EXPECT_FALSE(resolve_reference(base.value(), "/a\r\nX: y").ok());
}

}  // namespace
}  // namespace korvalin::http_client
