// The redirect decision: which answers are followed, how the next request looks, and when the
// chain stops.

#include <gtest/gtest.h>

#include "http_client/redirect.h"

namespace korvalin::http_client {
namespace {

Url url(const char* text) { return parse_url(text).value(); }

TEST(DecideRedirect, FollowsOrHandsOn) {
  const Url first = url("https://api.example.com/v1/chat");
  struct Case {
    int status;
    const char* location;  // nullptr: no Location
    bool is_get;
    long max;
    bool follows;
    bool as_get;
    const char* next;
  };
  const Case cases[] = {
      {301, "/moved", false, 10, true, true, "https://api.example.com/moved"},
      {302, "/moved", false, 10, true, true, "https://api.example.com/moved"},
      {303, "/moved", false, 10, true, true, "https://api.example.com/moved"},
      {307, "/moved", false, 10, true, false, "https://api.example.com/moved"},
      {308, "/moved", false, 10, true, false, "https://api.example.com/moved"},
      {308, "/moved", true, 10, true, true, "https://api.example.com/moved"},  // a GET stays a GET
      {300, "/moved", false, 10, true, false, "https://api.example.com/moved"},
      {302, "http://plain.example/x", false, 10, true, true, "http://plain.example/x"},  // https to http
      {302, nullptr, false, 10, false, false, ""},
      {200, "/moved", false, 10, false, false, ""},
      {404, "/moved", false, 10, false, false, ""},
      {302, "/moved", false, 0, false, false, ""},  // following is off: the 302 is the answer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << (c.location ? c.location : "-"));
    const auto location = c.location ? std::optional<std::string_view>(c.location) : std::nullopt;
    const RedirectDecision d = decide_redirect(c.status, location, {first, first, c.is_get, 0, c.max});
    const auto* hop = std::get_if<RedirectHop>(&d);
    ASSERT_EQ(hop != nullptr, c.follows);
    if (!hop) {
      EXPECT_TRUE(std::holds_alternative<NotARedirect>(d));
      continue;
    }
    EXPECT_EQ(hop->as_get, c.as_get);
    EXPECT_EQ(hop->url.absolute(), c.next);
  }
}

TEST(DecideRedirect, CredentialsStayWithTheFirstOrigin) {
  const Url first = url("https://api.example.com/v1");
  const Url elsewhere = url("https://cdn.example.com/x");
  struct Case {
    const Url& current;
    const char* location;
    bool credentials;
  };
  const Case cases[] = {
      {first, "/same", true},
      {first, "https://API.example.com:443/same", true},
      {first, "https://cdn.example.com/x", false},
      {first, "https://api.example.com:8443/x", false},  // another port
      {first, "http://api.example.com/x", false},        // another scheme
      {elsewhere, "https://api.example.com/back", true},  // back at the first origin
  };
  for (const Case& c : cases) {
    const RedirectDecision d = decide_redirect(302, c.location, {first, c.current, false, 1, 10});
    ASSERT_TRUE(std::holds_alternative<RedirectHop>(d)) << c.location;
    EXPECT_EQ(std::get<RedirectHop>(d).send_credentials, c.credentials) << c.location;
  }
}

TEST(DecideRedirect, StopsTheChain) {
  const Url first = url("http://h/");
  struct Case {
    const char* location;
    long followed;
    FailureCode code;
    const char* detail;
  };
  const Case cases[] = {
      {"/again", 10, FailureCode::TooManyRedirects, "Maximum (10) redirects followed"},
      {"ftp://h/file", 0, FailureCode::UnsupportedProtocol, "Protocol \"ftp\" not supported or disabled"},
      {"file:///etc/passwd", 0, FailureCode::UnsupportedProtocol, "Protocol \"file\" not supported or disabled"},
      {"http://[::1/", 0, FailureCode::UrlMalformed, "invalid URL: bad IPv6 address"},
  };
  for (const Case& c : cases) {
    const RedirectDecision d = decide_redirect(302, c.location, {first, first, false, c.followed, 10});
    const auto* refusal = std::get_if<RedirectRefusal>(&d);
    ASSERT_NE(refusal, nullptr) << c.location;
    EXPECT_EQ(refusal->code, c.code) << c.location;
    EXPECT_EQ(refusal->detail, c.detail) << c.location;
  }
}

}  // namespace
}  // namespace korvalin::http_client
